/*
 * Builds a fixed 142 × 160 viewer pane around a TzavAVRecv stream. Start hands the stream its user
 * and address and shows the display; the stream's OnFrame and OnVolume callbacks then drive the
 * TVideoDisplay and the gauge, and Stop clears them. The one display widget can be lent to a
 * TfrmZAVBigVideo window: big_ tracks that window through a QPointer, and the window hands the
 * display back in its closeEvent and also posts WmBigVideoClosed, which event() turns into
 * ReturnDisplay. Switch states are 1 for on and 0 for off, and each switch's icon number is a base
 * plus that state.
 */
#include "zavVideoRecv.h"

#include "zavWindowMessageDefs.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

TzavVideoRecv::TzavVideoRecv(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("zavVideoRecv"));
  setFrameShape(QFrame::StyledPanel);
  setFixedSize(142, 160);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(3, 2, 3, 3);
  root->setSpacing(2);
  auto* top = new QHBoxLayout;
  caption_ = new QLabel(this);
  caption_->setTextFormat(Qt::PlainText);
  btnBig_ = new QToolButton(this);
  btnBig_->setToolTip(QStringLiteral("放大视频"));
  btnBig_->setText(QStringLiteral("+"));
  btnBig_->setFixedSize(18, 18);
  top->addWidget(caption_, 1);
  top->addWidget(btnBig_);
  root->addLayout(top);
  picture_ = new QWidget(this);
  picture_->setAutoFillBackground(true);
  QPalette black = picture_->palette();
  black.setColor(QPalette::Window, Qt::black);
  picture_->setPalette(black);
  auto* pictureLayout = new QVBoxLayout(picture_);
  pictureLayout->setContentsMargins(0, 0, 0, 0);
  display_ = new TVideoDisplay(picture_);
  pictureLayout->addWidget(display_);
  // The display stays hidden until Start calls its Show.
  display_->Hide();
  root->addWidget(picture_, 1);
  bottom_ = new QWidget(this);
  auto* bar = new QHBoxLayout(bottom_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(3);
  const auto tool = [this, bar](const QString& hint, const QString& text) {
    auto* b = new QToolButton(bottom_);
    b->setToolTip(hint);
    b->setText(text);
    b->setFixedSize(18, 18);
    bar->addWidget(b);
    return b;
  };
  btnSnapshot_ = tool(QStringLiteral("视频照像"), QStringLiteral("照"));
  btnRecord_ = tool(QStringLiteral("视频录像"), QStringLiteral("录"));
  btnVideo_ = tool(QStringLiteral("允许视频"), QStringLiteral("视"));
  btnAudio_ = tool(QStringLiteral("允许音频"), QStringLiteral("音"));
  gauge_ = new QProgressBar(bottom_);
  gauge_->setToolTip(QStringLiteral("音量显示"));
  gauge_->setRange(0, 100);
  gauge_->setValue(0);
  gauge_->setTextVisible(false);
  gauge_->setFixedHeight(10);
  bar->addWidget(gauge_, 1);
  root->addWidget(bottom_);

  connect(btnBig_, &QToolButton::clicked, this, &TzavVideoRecv::OpenBigVideo);
  connect(btnSnapshot_, &QToolButton::clicked, this, [this] { CapturePicture(); });
  connect(btnVideo_, &QToolButton::clicked, this, [this] {
    FlipSwitch(btnVideo_, videoState_, 4, QStringLiteral("允许视频"), QStringLiteral("禁止视频"));
    emit videoSwitch(videoState_ == 1);
  });
  connect(btnAudio_, &QToolButton::clicked, this, [this] {
    FlipSwitch(btnAudio_, audioState_, 6, QStringLiteral("允许音频"), QStringLiteral("禁止音频"));
    emit audioSwitch(audioState_ == 1);
  });
  // Pictures come on the owner thread (the picture queue's timer); the level through the audio component's timer.
  stream_.OnFrame = [this](const char* frame, int len) { display_->ShowFrame(frame, len); };
  // The level is scaled by 100 / 218 and clamped: 109 gives 50, anything from 218 up gives 100,
  // and a negative level gives 0.
  stream_.OnVolume = [this](int level) { gauge_->setValue(std::clamp(level * 100 / 218, 0, 100)); };
}

TzavVideoRecv::~TzavVideoRecv()
{
  // The callbacks are cleared before Stop, so no frame or level that comes in while the stream
  // stops reaches widgets being torn down.
  stream_.OnFrame = nullptr;
  stream_.OnVolume = nullptr;
  stream_.Stop();
  // big_ is null once the enlarged window has deleted itself on close, so only a window still open
  // is deleted here.
  if (big_)
    delete big_.data();
}

void TzavVideoRecv::SetIcon(QToolButton* b, int n)
{
  // For example, n = 4 gives folder + "Resource/VideoRecv/4.ico"; with no such file the button
  // keeps whatever icon it had.
  const QString icon = folder_ + QStringLiteral("Resource/VideoRecv/%1.ico").arg(n);
  if (QFile::exists(icon))
    b->setIcon(QIcon(icon));
}

void TzavVideoRecv::Init(const QString& folder, int inMicType)
{
  folder_ = folder;
  InMicType = inMicType;
  CapPicturePath = folder + QStringLiteral("Picture/");
  // The picture counter restarts with each Init; CapturePicture passes it to NextPictureName by
  // reference.
  pictures_ = 0;
  SetIcon(btnBig_, 1);
  SetIcon(btnSnapshot_, 9);
  SetIcon(btnRecord_, 10);
  // The icons follow the current states: video uses 4 or 5, audio 6 or 7.
  SetIcon(btnVideo_, 4 + videoState_);
  SetIcon(btnAudio_, 6 + audioState_);
  const QString back = folder + QStringLiteral("Resource/VideoBack.bmp");
  if (QFile::exists(back))
    picture_->setStyleSheet(QStringLiteral("border-image: url(%1);").arg(back));
}

void TzavVideoRecv::SetIsSelf(bool self)
{
  isSelf_ = self;
  bottom_->setVisible(!self);
  // A pane for the user's own picture hides the bottom bar and shrinks by its 24 pixels to 136.
  setFixedHeight(self ? 160 - 24 : 160);
}

void TzavVideoRecv::FlipSwitch(QToolButton* b, int& state, int iconBase, const QString& on, const QString& off)
{
  // 1 becomes 0, and any other value becomes 1.
  state = state == 1 ? 0 : 1;
  SetIcon(b, iconBase + state);
  b->setToolTip(state == 1 ? on : off);
}

void TzavVideoRecv::Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address, bool self)
{
  stream_.Start(user, nick, videoSingle, port, address, self);
  caption_->setText(stream_.Caption());
  display_->Show();
}

void TzavVideoRecv::Stop()
{
  stream_.Stop();
  display_->Hide();
  caption_->clear();
  gauge_->setValue(0);
}

QString TzavVideoRecv::CapturePicture()
{
  // Without a frame nothing is written and no captureVideo is emitted.
  if (!display_->HasFrame())
    return {};
  // mkpath is run on every capture and also succeeds when the folder is already there.
  QDir().mkpath(CapPicturePath);
  const QString name = NextPictureName(CapPicturePath, stream_.NickName(), pictures_);
  if (!display_->SaveBitmap(name))
    return {};
  emit captureVideo(name);
  return name;
}

void TzavVideoRecv::OpenBigVideo()
{
  // Only a display that is showing can be enlarged, and only into one window at a time.
  if (!display_->Showing() || big_)
    return;
  auto* big = new TfrmZAVBigVideo(this);
  big_ = big;
  QWidget* panel = big->Panel();
  // The same widget is reparented, so the stream's OnFrame keeps drawing into it wherever it sits.
  display_->setParent(panel);
  panel->layout()->addWidget(display_);
  display_->show();
  big->show();
}

void TzavVideoRecv::ReturnDisplay()
{
  // It is reached both from the window's closeEvent and from the posted WmBigVideoClosed, so
  // whichever comes second finds the display home and does nothing.
  if (display_->parent() == picture_)
    return;
  display_->setParent(picture_);
  picture_->layout()->addWidget(display_);
  // setParent leaves the widget hidden, so it is shown again only if the display is in its showing
  // state.
  if (display_->Showing())
    display_->show();
}

bool TzavVideoRecv::event(QEvent* e)
{
  if (WmBigVideoClosed::Decode(e)) {
    ReturnDisplay();
    return true;
  }
  // The size message is taken with no further work.
  if (WmBigVideoSize::Decode(e))
    return true;  // the display scales itself to its panel
  return QFrame::event(e);
}

// ---- the enlarged window ------------------------------------------------------------------------------------------

TfrmZAVBigVideo::TfrmZAVBigVideo(QWidget* viewer) : QWidget(viewer, Qt::Window), viewer_(viewer)
{
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("大视频"));
  panel_ = new QWidget(this);
  panel_->setAutoFillBackground(true);
  QPalette black = panel_->palette();
  black.setColor(QPalette::Window, Qt::black);
  panel_->setPalette(black);
  auto* l = new QVBoxLayout(panel_);
  l->setContentsMargins(0, 0, 0, 0);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(panel_);
  setMinimumSize(132, 108);
  setMaximumSize(660, 540);
  // A proposed width of 176 gives a = 4, so the window opens at 176 × 144.
  resize(Snapped(176));
  if (const QScreen* s = QGuiApplication::primaryScreen())
    move(s->availableGeometry().center() - rect().center());
}

TfrmZAVBigVideo::~TfrmZAVBigVideo() = default;

QSize TfrmZAVBigVideo::Snapped(int proposedWidth)
{
  // The width is divided by 44 and clamped to 3..15: 500 gives 11, so 484 × 396; 100 gives 2,
  // raised to 3, so 132 × 108.
  const int a = std::clamp(proposedWidth / 44, 3, 15);
  return {a * 44, a * 36};
}

void TfrmZAVBigVideo::resizeEvent(QResizeEvent* e)
{
  QWidget::resizeEvent(e);
  // The resize made below comes back in here; snapping_ stops it from snapping again or posting a
  // second size.
  if (snapping_)
    return;
  const QSize want = Snapped(width());
  if (want != size()) {
    snapping_ = true;
    resize(want);
    snapping_ = false;
  }
  // Each outer resize posts the snapped size once, even when it needed no correction.
  WmBigVideoSize::Post(viewer_, want.width(), want.height());
}

void TfrmZAVBigVideo::closeEvent(QCloseEvent* e)
{
  // The display goes back before this window and its panel are freed.
  if (auto* viewer = qobject_cast<TzavVideoRecv*>(viewer_.data())) {
    // The cast fails when the viewer is gone or is another kind of widget; then only the message
    // is posted.
    if (viewer->Display()->parent() == panel_)
      viewer->ReturnDisplay();
  }
  WmBigVideoClosed::Post(viewer_);
  QWidget::closeEvent(e);
}
