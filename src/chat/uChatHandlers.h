// The chat code's inbound handlers and its sending path for one-to-one messages.
//
// TChatHandlers lives on the main thread.  It registers CmdSingleChat (10086), AnsOfflineMsg (10122) and the two
// emoticon lists (10132, 10137) with the dispatcher, stores received messages unread in the local store, keeps
// UnreadList, files unknown senders as strangers and answers with the chosen automatic reply while the own status
// is away.  Windows follow it through signals and two hooks; it never includes a window or the session: packets
// leave through the send function the program binds to the session's path to the IM server.
//
// Locks: csHistory is taken by the store itself; csUnread around UnreadList; csUser around registry lookups and
// changes.  None is held while a signal is emitted or a hook runs.
#pragma once

#include "ChatIMData.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "uPackMessages.h"
#include "uUserManage_IM.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <functional>
#include <unordered_map>
#include <vector>

class TChatHandlers : public QObject {
  Q_OBJECT

public:
  using TSend = std::function<void(const QByteArray& packet)>;
  // Milliseconds of a steady clock.
  using TClock = std::function<qint64()>;

  // At most one automatic reply goes to the same sender within this period.
  static constexpr qint64 kAutoReplyPeriodMs = 5 * 60 * 1000;

  static inline const QString kNotSignedInNotice = QStringLiteral("提示: 你没有登录无法发送消息");
  static inline const QString kNotSignedInEnterNotice = QStringLiteral("提示: 你没有登录无法发送信息");

  // unread: the program's UnreadList (guarded by csUnread); own: OwnUser.
  TChatHandlers(TUserManage& users, TUserFriendManage& friends, const TUserRec& own, QStringList& unread,
                QObject* parent = nullptr);

  void SetSend(TSend send) { send_ = std::move(send); }
  void SetStore(TdatChatIM* store) { store_ = store; }
  void SetClock(TClock clock) { clock_ = std::move(clock); }
  // The chosen automatic-reply text, empty when none is chosen.
  std::function<QString()> AutoReplyText;
  // The message sound (the program checks the sound option).
  std::function<void()> PlayMessageSound;
  // Keeps back the acknowledgement of the packet being dispatched; the function returned sends it (empty: nothing
  // held).  An offline message that must wait for the friend list is acknowledged only once it is stored.
  std::function<std::function<void()>()> HoldAck;
  // Shows an own message in the open one-to-one window with the user; false when no such window is open.
  std::function<bool(TUserNo to, const QString& html)> ShowInOpenWindow;

  void RegisterHandlers(TPackManage& manage);

  // --- handlers (main thread, through the dispatcher) ----------------------------------------------------------
  void DoCmdSingleChat(const QByteArray& packet);
  void DoAnsOfflineMsg(const QByteArray& packet);
  void DoAnsEmotionList(const QByteArray& packet);
  void DoAnsEmotion3DList(const QByteArray& packet);

  // --- sending -------------------------------------------------------------------------------------------------
  enum class TSendResult { Sent, NotSignedIn, TooLong };
  // CmdSingleChat to the friend, then the recent contact touched and the message stored (read as given).
  TSendResult SendSingleChat(TUserNo to, const QString& friendName, const QString& html, qint32 totalPrice,
                             bool storeRead = true);
  // The friend's number leaves UnreadList; every unread row of the conversation, oldest first, marked read.
  TMessageItems LoadUnreadMessages(TUserNo user);
  // Sends the chosen automatic reply to the sender, at most once per sender within kAutoReplyPeriodMs.  True when
  // one was sent.
  bool AutoReply(TUserNo sender, const QString& nickName);

  bool IsUnread(TUserNo user) const;

  // Offline messages may come before the friend list of the session does: those whose sender is not (yet) a
  // friend wait here, at most kMaxHeldOffline, and are stored once the friend list names the sender.
  static constexpr std::size_t kMaxHeldOffline = 1000;
  std::size_t HeldOfflineCount() const { return heldOffline_.size(); }

public slots:
  // The friend list changed: held offline messages of senders that are friends now are stored.
  void FriendsChanged();
  // The session ended: held offline messages of senders that never became friends are dropped, unacknowledged.
  void SessionEnded();

signals:
  // A message was stored unread from a friend (stranger: from the strangers group); the open window for the
  // sender takes it with LoadUnreadMessages, otherwise it waits.
  void chatArrived(qint32 sender, bool stranger);
  // An unknown sender was filed as a stranger (the friend tree is redrawn).
  void strangerFiled(qint32 user);
  // Something unread waits: the main window's blink timer starts.
  void unreadWaiting();
  // The recent contacts changed (appended: the user is new in the list).
  void recentTouched(qint32 user, bool appended);
  // A system notice from the offline queue, shown as a pop-up.
  void systemNotice(const QString& text);
  void emotionListsChanged();

private:
  // True when the message was stored (or is a system notice); false when its sender is not a friend.
  bool TakeOffline(const TAnsOfflineMsg& msg);
  void AddUnread(TUserNo user);
  void RemoveUnread(TUserNo user);
  void Touch(TUserNo user);
  QString OwnNick() const;
  qint64 Now() const;

  TUserManage& users_;
  TUserFriendManage& friends_;
  const TUserRec& own_;
  QStringList& unread_;
  TSend send_;
  TdatChatIM* store_ = nullptr;
  TClock clock_;
  std::unordered_map<qint32, qint64> lastAutoReply_;
  struct THeldOffline {
    TAnsOfflineMsg msg;
    std::function<void()> release;  // its acknowledgement, sent once it is stored
  };
  std::vector<THeldOffline> heldOffline_;
};
