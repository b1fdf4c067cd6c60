// The program-wide objects that exist before anyone signs in, created in a fixed order when the main window is
// created and released in a fixed order when it is destroyed, and the checks and saves of closing.
//
// Pieces that belong to later layers (registries, channels, transfer and desktop managers, the session) plug in
// through THooks; a hook left empty does nothing.  The windows stay thin: they call Create, CloseQuery, Close and
// Destroy and show what these return.
#pragma once

#include "uCrypt.h"
#include "uPackUdp.h"
#include "zavChatCFG.h"
#include "zavSound.h"
#include "zavThreads.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class QObject;

// Decrypted inbound packets waiting for the dispatcher, each with the acknowledgement its channel holds back until
// the packet was dispatched (and so taken into the store); guarded by csRecvPack.
using TRecvPackList = std::deque<TInboundPacket>;

// The inbound queue holds at most this many packets that other users cause (chats, requests and notices the
// server relays between users, and codes it does not know).  What the server itself answers or announces about
// this session (heartbeat, login, lists, state, closing) is always queued: its rate is the server's and this
// client's own, and losing it would sign the user out.
inline constexpr std::size_t kMaxQueuedPeerPackets = 2000;
// Whether a packet is one the server itself sends about this session (always queued).
bool IsSessionPacket(const QByteArray& packet);
// Appends packet unless it is a peer packet and the queue is full; the caller holds csRecvPack.  False when
// refused: the channel then leaves it unacknowledged and the server sends it again later.
bool QueueInbound(TRecvPackList& list, TInboundPacket packet);

class TAppShell;

// The program-wide objects under their usual names; set while the shell is created, null otherwise.
extern TAppShell* AppShell;
extern TzavChatCFG* ChatCFG;
extern TCrypt* Crypt;
extern TzavUDP* MainUDP;    // IM server, encrypted
extern TPackUdp* TokenUDP;  // token servers, plain
extern TRecvPackList* RecvPackList;
extern QStringList* UnreadList;  // guarded by csUnread
extern TSoundThread* SoundThread;
extern TPackDriveThread* PackDriveThread;
extern TShakeHandThread* ShakeHandThread;
extern TUserConfig* UserConfig;

inline constexpr int kLoginStateSignedOut = -3;

class TAppShell {
public:
  struct THooks {
    // FormCreate
    std::function<void()> resetLogin;        // own LoginState := -3, login attempts := 0
    std::function<void()> createRegistries;  // user and crowd registries, friend and group lists
    TPackUdp::TOfferEvent mainData;          // inbound handler of MainUDP (decrypt and queue), receive thread;
                                             // false leaves the packet to its resend
    TPackUdp::TDataEvent tokenData;          // token handler of TokenUDP, receive thread
    std::function<void()> createManagers;    // desktop-viewing manager, file-transfer manager
    std::function<void()> loadLoginHistory;  // "Login.dat" into the main window's list
    // Close query and close
    std::function<int()> unfinishedTransfers;
    std::function<bool()> desktopSessionRunning;
    std::function<void()> closeMultiChats;  // closes every open multi-person chat window
    std::function<int()> loginState;        // own LoginState; signed out when empty
    std::function<void()> sendOffline;      // CmdChangeState with status 3
    std::function<void()> stopTipTimer;
    std::function<void()> saveOpenConversations;
    std::function<void()> saveOwnProfile;
    // Destroy
    std::function<void()> stopChannels;  // deactivates the other layers' channels (relay, peer links)
    std::function<void()> freeManagers;
    std::function<void()> freeRegistries;  // friend list and group list
  };

  static inline const QString kTransferRunning = QStringLiteral("你有一个文件传送任务尚未结束");
  static inline const QString kDesktopRunning = QStringLiteral("你有一个远程协助任务尚未结束");

  // player: the notification-sound back end; hotKeys may be null (no global hot keys).
  TAppShell(QString exeDir, TSoundPlayer& player, THotKeyHost* hotKeys, TDeviceQuery devices = {});
  // Channels use a 500 ms Qt timer of the creating thread; tests may drive them by hand.
  TPackUdp::TTimerMode ChannelTimers = TPackUdp::TTimerMode::QtTimer;
  ~TAppShell();  // Destroy, when not done yet
  TAppShell(const TAppShell&) = delete;
  TAppShell& operator=(const TAppShell&) = delete;

  THooks Hooks;

  // The main window's creation handler; mainWindow is handed to the heartbeat thread.
  void Create(QObject* mainWindow);
  // Empty when the window may close, otherwise the notice that refuses it.
  QString CloseQuery();
  void Close();
  void Destroy();

  bool SignedIn() const;
  const QString& ExeDir() const { return exeDir_; }
  bool Created() const { return created_; }
  // Appends a received packet (receive threads) with the acknowledgement MainUDP holds for it; false after Destroy
  // has begun, or when the queue has no room for a peer packet (QueueInbound).
  bool QueuePacket(QByteArray packet, TPackUdp::TAckTicket ack = {});

private:
  static void Run(const std::function<void()>& hook)
  {
    if (hook)
      hook();
  }

  QString exeDir_;
  TSoundPlayer& player_;
  THotKeyHost* hotKeys_;
  TDeviceQuery devices_;
  bool created_ = false;
  bool destroyed_ = false;
  bool refusing_ = false;  // peer packets are being refused (logged once per spell); under csRecvPack

  std::unique_ptr<TzavChatCFG> chatCFG_;
  std::unique_ptr<TCrypt> crypt_;
  std::unique_ptr<TzavUDP> mainUDP_;
  std::unique_ptr<TPackUdp> tokenUDP_;
  std::unique_ptr<TRecvPackList> recvPackList_;
  std::unique_ptr<QStringList> unreadList_;
  std::unique_ptr<TSoundThread> soundThread_;
  std::unique_ptr<TPackDriveThread> packDriveThread_;
  std::unique_ptr<TShakeHandThread> shakeHandThread_;
  std::unique_ptr<TUserConfig> userConfig_;
};
