/*
 * Connects the remote-desktop session objects, TReostNotices and TReostHandShakeManage, to the
 * chat windows. ConnectDesk routes invitations, notices and session events to the friend's chat
 * window, opening it when needed. OpenViewer creates a TReostForm fed by the manager's picture and
 * speed signals, filtered by peer. When a viewer closes, its chat window receives WmReostClosed,
 * and an event filter installed once per chat window stops that friend's session. TDeskPart owns
 * the notices object and creates a manager for each signed-in user.
 */
#include "zavChatDesk.h"

#include "ChatSingle.h"
#include "ReostFormUnit.h"
#include "ReostScreenX11.h"
#include "UserFriendManage.h"
#include "zavAppLocks.h"
#include "zavChatCFG.h"
#include "zavLocks.h"
#include "zavShell.h"
#include "zavWBView.h"
#include "zavWindowMessageDefs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QMessageBox>
#include <QPointer>

namespace {

// Guarded pointers to the viewer forms. Entries turn null once a form is deleted and are pruned in
// FindReostForm.
QList<QPointer<TReostForm>> viewers;

// Message 5139 at a chat window: its friend's session ends.
class TViewerClosedFilter : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    // Other events pass on untouched, while the close message is always consumed, even when no
    // desk exists.
    if (!WmReostClosed::Decode(event)) {
      return false;
    }
    auto* chat = qobject_cast<TfrmChatSingle*>(watched);
    if (chat && ChatEnv().desk) {
      ChatEnv().desk->StopWith(chat->FriendID());
    }
    return true;
  }
};

void WatchViewerClosed(TfrmChatSingle* chat)
{
  const QString name = QStringLiteral("ViewerClosedFilter");
  // The object name marks an installed filter, so repeated viewers for the same chat install only
  // one.
  if (!chat->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) {
    auto* filter = new TViewerClosedFilter(chat);
    filter->setObjectName(name);
    chat->installEventFilter(filter);
  }
}

void OpenViewer(TReostNotices* desk, TUserNo peer, QSize size)
{
  TfrmChatSingle* chat = FindSingleChat(peer);
  if (!chat) {
    chat = OpenSingleChat(peer);
  }
  // If no chat window can be found or opened, the session is stopped instead of shown without an
  // owner.
  if (!chat) {
    desk->StopWith(peer);
    return;
  }
  WatchViewerClosed(chat);
  // A visible viewer for the same peer is closed before the new one is created.
  if (TReostForm* old = FindReostForm(peer)) {
    old->close();
  }
  auto* form = new TReostForm(peer, chat);
  form->SetFormat(size);
  viewers << form;
  if (TReostHandShakeManage* manage = desk->Manage()) {
    // The form is the connection context, so both connections drop when the form is deleted. The
    // peer check discards pictures and speeds of other sessions.
    QObject::connect(manage, &TReostHandShakeManage::picture, form,
                     [form, peer](TUserNo from, const QByteArray& bgr, QSize pictureSize, qint32) {
                       if (from == peer) {
                         form->ShowPicture(bgr, pictureSize);
                       }
                     });
    QObject::connect(manage, &TReostHandShakeManage::speed, form, [form, peer](TUserNo from, const QString& caption) {
      if (from == peer) {
        form->SetSpeedCaption(caption);
      }
    });
  }
  form->show();
}

}  // namespace

TReostForm* FindReostForm(TUserNo peer)
{
  // Null entries from deleted forms are removed first, and hidden forms are never returned.
  viewers.removeAll(QPointer<TReostForm>());
  for (const QPointer<TReostForm>& f : viewers) {
    TReostForm* form = f.data();
    if (form && form->Peer() == peer && form->isVisible()) {
      return form;
    }
  }
  return nullptr;
}

void ConnectDesk(TReostNotices* desk)
{
  QObject::connect(desk, &TReostNotices::invitationArrived, desk, [](TUserNo from) {
    TfrmChatSingle* w = FindSingleChat(from);
    if (!w) {
      w = OpenSingleChat(from);
    } else if (!w->isVisible()) {
      w->showNormal();
    }
    // Alerts only an inactive window, and w stays null when opening failed.
    if (w && !w->isActiveWindow()) {
      QApplication::alert(w);
      if (ChatEnv().alertTray) {
        ChatEnv().alertTray(from);
      }
    }
  });
  QObject::connect(desk, &TReostNotices::noticeAdded, desk, [](TUserNo peer, const QString& id, const QString& html) {
    if (TfrmChatSingle* w = FindSingleChat(peer)) {
      w->View()->AddHtml(html, id);
    }
  });
  QObject::connect(desk, &TReostNotices::noticeChanged, desk, [](TUserNo peer, const QString& id, const QString& html) {
    if (TfrmChatSingle* w = FindSingleChat(peer)) {
      w->View()->ReplaceHtml(id, html);
    }
  });
  QObject::connect(desk, &TReostNotices::lineAdded, desk, [](TUserNo peer, const QString& html) {
    if (TfrmChatSingle* w = FindSingleChat(peer)) {
      w->View()->AddHtml(html);
    }
  });
  QObject::connect(desk, &TReostNotices::viewerWanted, desk,
                   [desk](TUserNo peer, const QString&, QSize size) { OpenViewer(desk, peer, size); });
  QObject::connect(desk, &TReostNotices::sessionEnded, desk, [](TUserNo peer) {
    if (TReostForm* f = FindReostForm(peer)) {
      f->close();
    }
  });
}

void DisconnectDesk(TReostNotices* desk)
{
  // Removes every connection made in ConnectDesk, since all of them use desk as both sender and
  // context.
  QObject::disconnect(desk, nullptr, desk, nullptr);
}

// ---- the chat window's parts ------------------------------------------------------------------------------------

void TfrmChatSingle::RemoteDesktopClick()
{
  const TChatEnv& env = ChatEnv();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Clicks within 3000 ms of the last accepted click are ignored. The time is stored before the
  // sign-in check, so a refused click also starts the wait.
  if (now - lastRemoteDesktop_ < 3000) {
    return;
  }
  lastRemoteDesktop_ = now;
  if (!SignedIn() || !env.desk) {
    if (env.showNotice) {
      env.showNotice(this, QStringLiteral("请登录后进行此操作"));
    } else {
      QMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请登录后进行此操作"));
    }
    return;
  }
  bool reachable = false;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = env.friends ? env.friends->Find(friendId_) : nullptr;
    // Only online or away counts as reachable. An offline friend still gets the invitation, after
    // a warning tip.
    reachable = rec && (rec->Status == StatusOnline || rec->Status == StatusAway);
  }
  if (!reachable) {
    zavWBView1->AddTip(1, QStringLiteral("你的好友不在线,可能无法收到你的观看桌面请求"));
  }
  QString error;
  if (!env.desk->Invite(friendId_, &error)) {
    zavWBView1->AddTip(1, error);
  }
}

bool TfrmChatSingle::DeskLinkCommand(const QString& prefix, const QString& id)
{
  TReostNotices* desk = ChatEnv().desk;
  // Gives false only for links not starting with RH, leaving them to the caller. RH links are
  // always consumed, even when nothing is done.
  if (!prefix.startsWith(QStringLiteral("RH"))) {
    return false;
  }
  // A link names its session: only this window's friend's session is driven from here.
  if (!desk || desk->PeerOf(id) != friendId_) {
    return true;
  }
  if (prefix == QStringLiteral("RHAccept")) {
    desk->Accept(id);
  } else if (prefix == QStringLiteral("RHdecline")) {
    desk->Decline(id);
  } else if (prefix == QStringLiteral("RHCancel")) {
    desk->Cancel(id);
  } else if (prefix == QStringLiteral("RHStop")) {
    desk->Stop(id);
  }
  return true;
}

bool TfrmChatSingle::DeskCloseRefused()
{
  const TChatEnv& env = ChatEnv();
  // Without a desk or a friend, the close goes ahead.
  if (!env.desk || friendId_.value == 0) {
    return false;
  }
  if (!env.desk->RunningWith(friendId_)) {
    env.desk->StopWith(friendId_);  // an open invitation is withdrawn or refused
    return false;
  }
  // The first close is refused whatever the answer; on yes the session ends and the user closes again.
  const QString question = QStringLiteral("你有一个观看桌面任务尚未结束, 是否现在结束?");
  const bool yes = env.askYesNo ? env.askYesNo(this, question)
                                : QMessageBox::question(this, QStringLiteral("提示"), question) == QMessageBox::Yes;
  if (yes) {
    env.desk->StopWith(friendId_);
  }
  return true;
}

// ---- the program's part -----------------------------------------------------------------------------------------

TDeskPart::TDeskPart(QString imagesFolder, std::function<QString(TUserNo)> nickOf)
    : notices_(std::make_unique<TReostNotices>(TReostNoticeEnv{std::move(imagesFolder), std::move(nickOf)}))
{}

TDeskPart::~TDeskPart()
{
  // The notices are detached from the manager while both still exist.
  notices_->Attach(nullptr);
}

void TDeskPart::SignedIn(TTransferEnv transfer, TUserNo own, TPackManage& manage)
{
  // A repeated sign-in of the same user keeps the current manager, while a different user replaces
  // it.
  if (manage_ && owner_ == own) {
    return;
  }
  // The old manager's handlers leave the package manager before the new manager registers its own.
  Release(manage);
  TReostEnv env;
  env.transfer = std::move(transfer);
  env.screen = TReostX11Screen::Factory();
  // Pacing comes from the configuration only when one is loaded; otherwise TReostEnv keeps its own
  // default.
  if (ChatCFG) {
    env.pacing = {ChatCFG->ReostChunksPerTick, ChatCFG->ReostTickMs};
  }
  manage_ = std::make_unique<TReostHandShakeManage>(std::move(env));
  manage_->RegisterHandlers(manage);
  owner_ = own;
  notices_->Attach(manage_.get());
}

void TDeskPart::Release(TPackManage& manage)
{
  // Notices are detached before the manager is unregistered and destroyed.
  notices_->Attach(nullptr);
  if (manage_) {
    manage_->UnregisterHandlers(manage);
  }
  manage_.reset();
}
