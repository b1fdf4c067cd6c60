// The 40×40 head pictures: cells of "Picture/Resource/ImgsHead40.bmp" in the program folder, left to right.  When
// the file is missing a drawn set stands in, so every head number still shows a distinct picture.  The strip is
// read the first time a head is asked for; the program reads it once (the main window's pictures hold the one
// set every window uses).
#pragma once

#include <QPixmap>
#include <QString>

class THeadImages {
public:
  static constexpr int kCell = 40;
  static constexpr int kDrawnCount = 60;

  explicit THeadImages(const QString& exeDir);
  int Count() const;
  // Head number n (a blank cell outside 0..Count-1); grey draws the offline variant.
  QPixmap Head(int n, bool grey = false) const;

private:
  void Load() const;

  QString exeDir_;
  mutable QPixmap strip_;
  mutable int count_ = -1;  // -1 until the strip is read
};
