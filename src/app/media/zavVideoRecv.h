// A viewer pane: one user's pictures and level, with the stream logic of TzavAVRecv behind it.  The caption shows
// the nick cut to 12 character cells; "放大视频" moves the pictures into the enlarged window TfrmZAVBigVideo (and
// back when it closes); "视频照像" saves the current picture as a numbered .bmp that never overwrites one already
// there; the video and audio switches flip with their icons and hints; the gauge "音量显示" follows the level.
#pragma once

#include "VideoDisplay.h"
#include "zavAVRecv.h"

#include <QFrame>
#include <QPointer>

class QLabel;
class QProgressBar;
class QToolButton;
class TfrmZAVBigVideo;

class TzavVideoRecv : public QFrame {
  Q_OBJECT

public:
  explicit TzavVideoRecv(QWidget* parent = nullptr);
  ~TzavVideoRecv() override;

  // Builds the controls: icons from folder + "Resource/VideoRecv/" (missing ones skipped), still pictures to
  // folder + "Picture/".
  void Init(const QString& folder, int inMicType = 0);
  TzavAVRecv& Stream() { return stream_; }
  TVideoDisplay* Display() const { return display_; }
  TfrmZAVBigVideo* BigVideo() const { return big_; }
  QToolButton* SnapshotButton() const { return btnSnapshot_; }
  QToolButton* BigButton() const { return btnBig_; }
  QProgressBar* Gauge() const { return gauge_; }
  QLabel* CaptionLabel() const { return caption_; }

  void Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address, bool self);
  void Stop();
  bool Active() const { return stream_.Active(); }
  void SetIsSelf(bool self);
  bool IsSelf() const { return isSelf_; }
  QString CapPicturePath;
  int InMicType = 0;

  // "视频照像": the file written, or empty when there is no picture.
  QString CapturePicture();
  void OpenBigVideo();
  // The pictures back into the pane (the enlarged window closes).
  void ReturnDisplay();

signals:
  void captureVideo(const QString& fileName);
  void videoSwitch(bool enable);
  void audioSwitch(bool enable);

protected:
  bool event(QEvent* e) override;

private:
  void SetIcon(QToolButton* b, int n);
  void FlipSwitch(QToolButton* b, int& state, int iconBase, const QString& on, const QString& off);

  TzavAVRecv stream_;
  QString folder_;
  bool isSelf_ = false;
  int pictures_ = 0;
  int videoState_ = 1;
  int audioState_ = 1;
  QLabel* caption_ = nullptr;
  QWidget* picture_ = nullptr;
  TVideoDisplay* display_ = nullptr;
  QWidget* bottom_ = nullptr;
  QToolButton* btnBig_ = nullptr;
  QToolButton* btnSnapshot_ = nullptr;
  QToolButton* btnRecord_ = nullptr;
  QToolButton* btnVideo_ = nullptr;
  QToolButton* btnAudio_ = nullptr;
  QProgressBar* gauge_ = nullptr;
  QPointer<TfrmZAVBigVideo> big_;
};

// The enlarged video window ("大视频"): a black client area whose size snaps to a × 44 by a × 36 (a from 3 to 15,
// 132 × 108 to 660 × 540) while it is resized; it tells its viewer each new size (1425) and that it closed (1426).
class TfrmZAVBigVideo : public QWidget {
  Q_OBJECT

public:
  explicit TfrmZAVBigVideo(QWidget* viewer);
  ~TfrmZAVBigVideo() override;
  QWidget* Panel() const { return panel_; }
  // The snapped client size for a proposed client width.
  static QSize Snapped(int proposedWidth);

protected:
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

private:
  QPointer<QWidget> viewer_;
  QWidget* panel_ = nullptr;
  bool snapping_ = false;
};
