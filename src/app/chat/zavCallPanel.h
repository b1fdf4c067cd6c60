// The call part of a one-to-one chat window: the panel "pnlAV" (the friend's viewer, the own viewer below it, the
// volume and microphone sliders, "开启语音", the "音频" menu and "结束"), the call timer, and the host that lets
// the window's call state act: signalling through the session, the shared sender of the main window, the viewers,
// the notices in the conversation.
#pragma once

#include "zavSingleCall.h"
#include "zavVideoRecv.h"

#include <QObject>
#include <QTimer>

#include <memory>

class QCheckBox;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;
class TzavAVHost;

class TzavWBView;

class TCallPanel : public QObject, public TCallHost {
  Q_OBJECT

public:
  struct TParts {
    QWidget* window = nullptr;
    QStackedWidget* right = nullptr;  // the right-hand panel
    QWidget* info = nullptr;          // the friend card
    QWidget* av = nullptr;            // "pnlAV", filled here
    TzavWBView* view = nullptr;
  };
  struct TEnv {
    // The main window's shared sender and the path to the server, looked up at each use (null: no calls).
    std::function<TzavAVHost*()> av;
    QString programFolder;  // ends with "/"
  };

  TCallPanel(TParts parts, TEnv env);
  ~TCallPanel() override;

  void Bind(TUserNo own, const QString& ownNick, TUserNo with, const QString& friendNick);
  // The window's first show: both viewers prepared.
  void PrepareViewers();
  TSingleCall* Call() const { return call_.get(); }
  // Messages 1325 to 1328 and 1335; false for any other event.
  bool WindowMessage(QEvent* e);
  // The window goes: viewers stopped, the sender use given back; no call after this.  The window calls it while
  // its widgets still exist.
  void Close();

  TzavVideoRecv* FriendView() const { return friendView_; }
  TzavVideoRecv* OwnView() const { return ownView_; }
  QPushButton* EndButton() const { return btnEnd_; }
  QCheckBox* VoiceBox() const { return chkVoice_; }

  // TCallHost
  void SendToServer(const QByteArray& packet) override;
  void AskRelay() override;
  bool OwnRelay(qint32& addr, quint16& port) override;
  void StartCallTimer(int ms) override;
  void StopCallTimer() override;
  void HoldSender(bool video) override;
  void ReleaseSender(bool video) override;
  void StartPeerView(qint32 addr, quint16 port, bool videoOff) override;
  void StartSelfView(qint32 addr, quint16 port, bool videoOff) override;
  void StopViews() override;
  void ShowCallPanel(bool show) override;
  void BlueNotice(const QString& text) override;
  void AddNotice(const QString& id, const QString& html) override;
  void ChangeNotice(const QString& id, const QString& html) override;
  void AddLine(const QString& html) override;
  void Log(const QString& text) override;
  void CallEvent(TCallEvent, TCallKind) override {}

private:
  void Build();
  void VoiceToggled(bool on);
  TzavAVHost* Av() const { return env_.av ? env_.av() : nullptr; }

  TParts parts_;
  TEnv env_;
  std::unique_ptr<TSingleCall> call_;
  TUserNo own_, friend_;
  QString friendNick_;
  QTimer timer_;
  bool shown_ = false;
  bool closed_ = false;
  TzavVideoRecv* friendView_ = nullptr;
  TzavVideoRecv* ownView_ = nullptr;
  QSlider* volume_ = nullptr;
  QSlider* mic_ = nullptr;
  QCheckBox* chkVoice_ = nullptr;
  QToolButton* btnAudio_ = nullptr;
  QPushButton* btnEnd_ = nullptr;
};
