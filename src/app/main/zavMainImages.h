// The pictures of the main window and its trees, from the resource folder beside the program.  Each set is read
// the first time it is asked for (the login panel needs only the welcome picture and the tray images).  A missing
// file leaves its pictures empty (nothing is drawn in their place).
#pragma once

#include "zavHeads.h"

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>

#include <array>
#include <memory>
#include <optional>

class TMainImages {
public:
  enum TStatusMark { MarkAway = 0, MarkHidden = 1 };
  enum TRoomImage { RoomImage = 0, RoomClassImage = 1, FavouritesImage = 2 };
  static constexpr int kTrayImages = 7;  // 0 online, 1 away, 2 hidden, 3 offline, 4 notice, 5 message, 6 blank

  explicit TMainImages(const QString& resourceDir);
  ~TMainImages();

  // Head number i of the 20 x 20 or 40 x 40 strip; an empty picture outside the strip.
  QPixmap Head20(int headId) const { return Pick(Strips().head20, headId); }
  QPixmap Head40(int headId) const;
  int HeadCount() const { return int(Strips().head20.size()); }
  // The 40 x 40 heads, shared with the windows that show or pick heads.
  const THeadImages& Heads() const { return heads40_; }
  QPixmap StatusMark(TStatusMark mark) const { return Pick(Strips().marks, mark); }
  QPixmap Diamond(int index) const { return Pick(Strips().diamonds, index); }
  QPixmap Expand(bool open) const { return Pick(Strips().expand, open ? 1 : 0); }
  QPixmap Room(TRoomImage image) const { return Pick(Strips().rooms, image); }
  const QPixmap& Crowd() const { return Strips().crowd; }
  QIcon Tray(int index) const;
  // A head as the trees and the own-status display show it: status 1 with the away mark, 3 grey, 2 grey in the
  // trees or with the hidden mark in the own-status display (withHiddenMark).
  QPixmap HeadForStatus(const QPixmap& head, int status, bool withHiddenMark) const;
  const QPixmap& Welcome() const;
  const QString& Folder() const { return folder_; }

  // grey = (red * 77 + green * 151 + blue * 28) / 256 per pixel, alpha kept.
  static QPixmap Grey(const QPixmap& picture);

private:
  struct TStrips {
    QVector<QPixmap> head20, marks, diamonds, expand, rooms;
    QPixmap crowd;
  };
  const TStrips& Strips() const;
  QString Path(const QString& relative) const;
  static QPixmap Load(const QString& path);
  static QVector<QPixmap> Strip(const QString& path, int width);
  static QPixmap Pick(const QVector<QPixmap>& list, int index);

  QString folder_;
  THeadImages heads40_;
  mutable std::unique_ptr<TStrips> strips_;
  mutable std::array<std::optional<QPixmap>, kTrayImages> tray_;
  mutable std::optional<QPixmap> welcome_;
};
