/*
 * Builds the audio and video call panel of a one-to-one chat window and serves as the TCallHost
 * through which a TSingleCall acts on that window. Build fills the av widget once. Bind creates
 * the call object, WindowMessage routes call signalling to it, and the single-shot timer_ calls
 * back into it through TimerFired. Host methods reach the shared sender only through env_.av,
 * which may return null, and each such call is skipped then. Close ends the call and stops later
 * Bind calls from creating a new one.
 */
#include "zavCallPanel.h"

#include "AudioMixer.h"
#include "uPackSession.h"
#include "uUserManage_IM.h"
#include "zavAVHost.h"
#include "zavChatCFG.h"
#include "zavDebug.h"
#include "zavMediaDeviceQt.h"
#include "zavShell.h"
#include "zavVideoRecv.h"
#include "zavWBView.h"
#include "zavWindowMessageDefs.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

int VideoSingle()
{
  // Without a loaded configuration, a fixed default value is used.
  return ChatCFG ? ChatCFG->VideoSingle : 1000;
}

// Who watches: the own user with the session's relay ticket.
void SetOwnProof(TzavAVRecv& stream)
{
  // The relay ticket is derived from the own user's session id, net key and user id.
  const THeadFields head = HeadFieldsOf(OwnUser);
  stream.Proof.User = head.UserID;
  stream.Proof.Ticket = RelayTicket(head.SessionID, head.NetKey, head.UserID);
}

}  // namespace

TCallPanel::TCallPanel(TParts parts, TEnv env) : QObject(parts.window), parts_(parts), env_(std::move(env))
{
  // Single-shot, so each StartCallTimer arms one expiry, and the call must start it again for
  // another.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // After Close the call is gone, so a late expiry does nothing.
    if (call_)
      call_->TimerFired();
  });
  Build();
}

TCallPanel::~TCallPanel()
{
  Close();
}

void TCallPanel::Build()
{
  auto* root = new QVBoxLayout(parts_.av);
  root->setContentsMargins(2, 2, 2, 2);
  root->setSpacing(2);
  friendView_ = new TzavVideoRecv(parts_.av);
  friendView_->setObjectName(QStringLiteral("FriendVideo"));
  ownView_ = new TzavVideoRecv(parts_.av);
  ownView_->setObjectName(QStringLiteral("OwnVideo"));
  ownView_->SetIsSelf(true);
  root->addWidget(friendView_, 0, Qt::AlignHCenter);
  root->addWidget(ownView_, 0, Qt::AlignHCenter);
  // Each slider gets its own labelled row below the viewers, and its values go directly to a mixer
  // line volume.
  const auto slider = [this, root](const QString& label) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label, parts_.av));
    auto* s = new QSlider(Qt::Horizontal, parts_.av);
    s->setRange(0, 65535);
    row->addWidget(s, 1);
    root->addLayout(row);
    return s;
  };
  volume_ = slider(QStringLiteral("音量"));
  mic_ = slider(QStringLiteral("话筒"));
  auto* row = new QHBoxLayout;
  chkVoice_ = new QCheckBox(QStringLiteral("开启语音"), parts_.av);
  chkVoice_->setChecked(true);
  btnAudio_ = new QToolButton(parts_.av);
  btnAudio_->setText(QStringLiteral("音频"));
  btnAudio_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(btnAudio_);
  auto* group = new QActionGroup(menu);
  const QString items[] = {QStringLiteral("放歌(&S)"), QStringLiteral("语音(&A)"), QStringLiteral("卡拉OK(&O)")};
  for (int mode = 0; mode < 3; ++mode) {
    QAction* a = menu->addAction(items[mode]);
    a->setCheckable(true);
    // The checked entry follows the mixer's current input mode, with modes 0 to 2 in menu order.
    a->setChecked(mode == TAudioMixer::Instance().InputMode());
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, mode] {
      // The audio config file is read again at each choice, so changes to it apply on the next
      // selection.
      const TAudioInputLists lists = ReadAudioConfig(env_.programFolder + QStringLiteral("audioconfig.ini"));
      TAudioMixer::Instance().SelectInput(mode, ChooseAudioInput(mode, lists, AudioInputNames()));
    });
  }
  btnAudio_->setMenu(menu);
  btnEnd_ = new QPushButton(QStringLiteral("结束"), parts_.av);
  btnEnd_->setObjectName(QStringLiteral("btnEnd"));
  row->addWidget(chkVoice_);
  row->addWidget(btnAudio_);
  row->addWidget(btnEnd_);
  root->addLayout(row);
  root->addStretch(1);

  // The microphone slider sets both the microphone and the wave-out lines to the same value.
  connect(volume_, &QSlider::valueChanged, this, [](int v) { TAudioMixer::Instance().SetLineVolume(mlSpeakers, v); });
  connect(mic_, &QSlider::valueChanged, this, [](int v) {
    TAudioMixer::Instance().SetLineVolume(mlMicrophone, v);
    TAudioMixer::Instance().SetLineVolume(mlWaveOut, v);
  });
  connect(chkVoice_, &QCheckBox::toggled, this, &TCallPanel::VoiceToggled);
  connect(btnEnd_, &QPushButton::clicked, this, [this] {
    if (call_)
      call_->EndHere();
  });
  // Both viewers play sound through Qt audio outputs that this factory creates when asked.
  for (TzavVideoRecv* v : {friendView_, ownView_})
    v->Stream().zavAudioRecv().OutputFactory = [] { return std::make_unique<TQtAudioOutput>(); };
}

void TCallPanel::VoiceToggled(bool on)
{
  volume_->setEnabled(on);
  mic_->setEnabled(on);
  // Capture is switched only when a shared host exists, while the friend's audio follows the box
  // in every case.
  if (TzavAVHost* av = Av())
    av->Sender().EnableCapture(on);
  friendView_->Stream().SetAudioActive(on);
}

void TCallPanel::Bind(TUserNo own, const QString& ownNick, TUserNo with, const QString& friendNick)
{
  // After Close, neither the party fields nor the call change.
  if (closed_)
    return;
  own_ = own;
  friend_ = with;
  friendNick_ = friendNick;
  // While a call is running, the existing call object is kept, but the party fields above are
  // still updated for later viewer starts.
  if (call_ && call_->CallKind() != ckNone)
    return;
  // The clock is passed in as a lambda that returns milliseconds since the epoch.
  call_ = std::make_unique<TSingleCall>(*this, TSingleCall::TParty{own, ownNick, with, friendNick},
                                        env_.programFolder + QStringLiteral("Images/"),
                                        [] { return QDateTime::currentMSecsSinceEpoch(); });
}

void TCallPanel::PrepareViewers()
{
  const QString folder = env_.programFolder + QStringLiteral("Picture/");
  friendView_->Init(folder);
  ownView_->Init(folder);
  // Both viewers report saved snapshots as a blue notice in the conversation.
  connect(friendView_, &TzavVideoRecv::captureVideo, this, [this](const QString& file) {
    BlueNotice(QStringLiteral("视频照像: 已经保存文件到\"") + file + QStringLiteral("\""));
  });
  connect(ownView_, &TzavVideoRecv::captureVideo, this, [this](const QString& file) {
    BlueNotice(QStringLiteral("视频照像: 已经保存文件到\"") + file + QStringLiteral("\""));
  });
}

bool TCallPanel::WindowMessage(QEvent* e)
{
  // Non-window events give false. Any window message is consumed when no call exists, while an
  // unrecognised one gives false when a call exists.
  if (!AsWindowMessage(e))
    return false;
  if (!call_)
    return true;
  if (const auto m = WmVideoInvite::Decode(e))
    call_->Invitation(ckVideo, m->first, quint16(m->second));
  else if (const auto a = WmAudioInvite::Decode(e))
    call_->Invitation(ckAudio, a->first, quint16(a->second));
  else if (const auto r = WmCallAnswer::Decode(e))
    call_->Answer(r->first == 1);
  else if (WmCallWithdrawn::Decode(e))
    call_->Withdrawn();
  else if (WmCallEnded::Decode(e))
    call_->EndedByFriend();
  else
    return false;
  return true;
}

void TCallPanel::Close()
{
  if (!call_)
    return;
  // The call shuts down before it is destroyed. closed_ is set only when a call existed, so Close
  // without a call leaves Bind usable.
  call_->Close();
  call_.reset();
  closed_ = true;
}

// ---- TCallHost ------------------------------------------------------------------------------------------------------

void TCallPanel::SendToServer(const QByteArray& packet)
{
  if (TzavAVHost* av = Av())
    av->SendToServer(packet);
}

void TCallPanel::AskRelay()
{
  if (TzavAVHost* av = Av())
    av->AskRelay();
}

bool TCallPanel::OwnRelay(qint32& addr, quint16& port)
{
  TzavAVHost* av = Av();
  // No host, or a host without its own relay, gives false and leaves addr and port untouched.
  const auto own = av ? av->OwnRelay() : std::nullopt;
  if (!own)
    return false;
  addr = own->Addr;
  port = own->Port;
  return true;
}

void TCallPanel::StartCallTimer(int ms)
{
  timer_.start(ms);
}

void TCallPanel::StopCallTimer()
{
  timer_.stop();
}

void TCallPanel::HoldSender(bool video)
{
  if (TzavAVHost* av = Av())
    av->StartSend(video);
}

void TCallPanel::ReleaseSender(bool video)
{
  if (TzavAVHost* av = Av())
    av->StopSend(video);
}

void TCallPanel::StartPeerView(qint32 addr, quint16 port, bool videoOff)
{
  // The friend's stream carries the own user's proof, since the proof names who watches. Audio
  // then follows the voice box as it is at start.
  SetOwnProof(friendView_->Stream());
  friendView_->Start(friend_, friendNick_, VideoSingle(), port, addr, false);
  friendView_->Stream().SetAudioActive(chkVoice_->isChecked());
  if (videoOff)
    friendView_->Stream().VideoOff();
}

void TCallPanel::StartSelfView(qint32 addr, quint16 port, bool videoOff)
{
  SetOwnProof(ownView_->Stream());
  ownView_->Start(own_, OwnUser.NickName, VideoSingle(), port, addr, false);
  ownView_->Stream().SetAudioActive(false);  // one's own voice is not played back
  if (videoOff)
    ownView_->Stream().VideoOff();
}

void TCallPanel::StopViews()
{
  // Each viewer is stopped on its own, and any exception is swallowed, so a failure in the first
  // does not leave the second running.
  for (TzavVideoRecv* v : {friendView_, ownView_}) {
    try {
      v->Stop();
    } catch (...) {
    }
  }
}

void TCallPanel::ShowCallPanel(bool show)
{
  QStackedWidget* right = parts_.right;
  // The right panel is made visible in every case, even when nothing else changes.
  if (!right->isVisible())
    right->show();
  // A repeated request to show only brings the av page forward, so the window width changes once
  // per real switch.
  if (show == shown_) {
    if (show)
      right->setCurrentWidget(parts_.av);
    return;
  }
  shown_ = show;
  if (show) {
    // Showing sets the panel to 230 and widens the window by 60, and hiding sets 170 and narrows
    // it by 60. The sliders are loaded from the mixer each time the panel opens.
    right->setFixedWidth(230);
    parts_.window->resize(parts_.window->width() + 60, parts_.window->height());
    right->setCurrentWidget(parts_.av);
    volume_->setValue(TAudioMixer::Instance().LineVolume(mlSpeakers));
    mic_->setValue(TAudioMixer::Instance().LineVolume(mlMicrophone));
  } else {
    right->setCurrentWidget(parts_.info);
    right->setFixedWidth(170);
    parts_.window->resize(parts_.window->width() - 60, parts_.window->height());
  }
}

void TCallPanel::BlueNotice(const QString& text)
{
  if (parts_.view)
    parts_.view->AddTip(0, text);
}

void TCallPanel::AddNotice(const QString& id, const QString& html)
{
  if (parts_.view)
    parts_.view->AddHtml(html + QStringLiteral("<br>"), id);
}

void TCallPanel::ChangeNotice(const QString& id, const QString& html)
{
  if (parts_.view)
    parts_.view->ReplaceHtml(id, html + QStringLiteral("<br>"));
}

void TCallPanel::AddLine(const QString& html)
{
  if (parts_.view)
    parts_.view->AddHtml(html + QStringLiteral("<br>"));
}

void TCallPanel::Log(const QString& text)
{
  DebugMsg(text);
}
