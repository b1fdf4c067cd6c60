// The pictures of the main window and its trees, read once from the resource folder beside the program.  A
// missing file leaves its pictures empty (nothing is drawn in their place).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>

class TMainImages {
public:
  enum TStatusMark { MarkAway = 0, MarkHidden = 1 };
  enum TRoomImage { RoomImage = 0, RoomClassImage = 1, FavouritesImage = 2 };
  static constexpr int kTrayImages = 7;  // 0 online, 1 away, 2 hidden, 3 offline, 4 notice, 5 message, 6 blank

  explicit TMainImages(const QString& resourceDir);

  // Head number i of the 20 x 20 or 40 x 40 strip; an empty picture outside the strip.
  QPixmap Head20(int headId) const { return Pick(head20_, headId); }
  QPixmap Head40(int headId) const { return Pick(head40_, headId); }
  int HeadCount() const { return int(head20_.size()); }
  QPixmap StatusMark(TStatusMark mark) const { return Pick(marks_, mark); }
  QPixmap Diamond(int index) const { return Pick(diamonds_, index); }
  QPixmap Expand(bool open) const { return Pick(expand_, open ? 1 : 0); }
  QPixmap Room(TRoomImage image) const { return Pick(rooms_, image); }
  const QPixmap& Crowd() const { return crowd_; }
  QIcon Tray(int index) const;
  // A head as the trees and the own-status display show it: status 1 with the away mark, 3 grey, 2 grey in the
  // trees or with the hidden mark in the own-status display (withHiddenMark).
  QPixmap HeadForStatus(const QPixmap& head, int status, bool withHiddenMark) const;
  const QPixmap& Welcome() const { return welcome_; }
  const QString& Folder() const { return folder_; }

  // grey = (red * 77 + green * 151 + blue * 28) / 256 per pixel, alpha kept.
  static QPixmap Grey(const QPixmap& picture);

private:
  static QVector<QPixmap> Strip(const QString& path, int width);
  static QPixmap Pick(const QVector<QPixmap>& list, int index);

  QString folder_;
  QVector<QPixmap> head20_, head40_, marks_, diamonds_, expand_, rooms_, tray_;
  QPixmap crowd_;
  QPixmap welcome_;
};
