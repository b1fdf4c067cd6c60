#include "zavShell.h"

#include "zavPaths.h"

#include "zavAppLocks.h"
#include "zavChatCommand.h"
#include "zavDebug.h"

#include <exception>

TAppShell* AppShell = nullptr;
TzavChatCFG* ChatCFG = nullptr;
TCrypt* Crypt = nullptr;
TzavUDP* MainUDP = nullptr;
TPackUdp* TokenUDP = nullptr;
TRecvPackList* RecvPackList = nullptr;
QStringList* UnreadList = nullptr;
TSoundThread* SoundThread = nullptr;
TPackDriveThread* PackDriveThread = nullptr;
TShakeHandThread* ShakeHandThread = nullptr;
TUserConfig* UserConfig = nullptr;

TAppShell::TAppShell(QString exeDir, TSoundPlayer& player, THotKeyHost* hotKeys, TDeviceQuery devices)
    : exeDir_(std::move(exeDir)), player_(player), hotKeys_(hotKeys), devices_(std::move(devices))
{
  if (!exeDir_.endsWith(u'/'))
    exeDir_ += u'/';
}

TAppShell::~TAppShell()
{
  if (created_ && !destroyed_)
    Destroy();
}

void TAppShell::Create(QObject* mainWindow)
{
  if (created_)
    return;
  created_ = true;
  AppShell = this;

  // 1. Signed out.
  Run(Hooks.resetLogin);
  // 2. Registries.
  Run(Hooks.createRegistries);
  // 3. Settings (this also reads "AVSet.ini" and applies the key settings to the cipher layer).
  chatCFG_ = std::make_unique<TzavChatCFG>(exeDir_, devices_);
  chatCFG_->Load();
  ChatCFG = chatCFG_.get();
  // 4. Cipher object.
  crypt_ = std::make_unique<TCrypt>();
  Crypt = crypt_.get();
  // 5. The two channels, on any free port, active at once.
  mainUDP_ = std::make_unique<TzavUDP>(nullptr, TTickSource{}, ChannelTimers);
  mainUDP_->OnDataOffer = Hooks.mainData;
  // What the IM server sends is acknowledged once it was dispatched: a message still queued when the program
  // ends is sent again by the server.
  mainUDP_->SetDeferAck(true);
  mainUDP_->SetLocalPort(0);
  mainUDP_->SetActive(true);
  MainUDP = mainUDP_.get();
  tokenUDP_ = std::make_unique<TPackUdp>(nullptr, TTickSource{}, ChannelTimers);
  tokenUDP_->OnData = Hooks.tokenData;
  tokenUDP_->SetLocalPort(0);
  tokenUDP_->SetActive(true);
  TokenUDP = tokenUDP_.get();
  if (!mainUDP_->Active() || !tokenUDP_->Active())
    DebugError(QStringLiteral("FormCreate: cannot open a datagram socket"));
  // 6. Queues, sound player, managers (the locks are process-wide objects and exist already).
  {
    const std::lock_guard guard(csRecvPack);
    recvPackList_ = std::make_unique<TRecvPackList>();
    RecvPackList = recvPackList_.get();
  }
  {
    const std::lock_guard guard(csUnread);
    unreadList_ = std::make_unique<QStringList>();
    UnreadList = unreadList_.get();
  }
  soundThread_ = std::make_unique<TSoundThread>(player_);
  SoundThread = soundThread_.get();
  Run(Hooks.createManagers);
  // 7. The drive thread runs from now on.
  packDriveThread_ = std::make_unique<TPackDriveThread>(ProgramResourceDir() + QStringLiteral("Music/"), true);
  PackDriveThread = packDriveThread_.get();
  packDriveThread_->Resume();
  // 8. The heartbeat thread waits for a login.
  shakeHandThread_ = std::make_unique<TShakeHandThread>(mainWindow, true);
  ShakeHandThread = shakeHandThread_.get();
  // 10. Per-user settings.
  userConfig_ = std::make_unique<TUserConfig>(exeDir_, hotKeys_);
  UserConfig = userConfig_.get();
  // 11. Recent user numbers.
  Run(Hooks.loadLoginHistory);
}

bool TAppShell::SignedIn() const
{
  return Hooks.loginState && Hooks.loginState() != kLoginStateSignedOut;
}

QString TAppShell::CloseQuery()
{
  if (Hooks.unfinishedTransfers && Hooks.unfinishedTransfers() > 0)
    return kTransferRunning;
  if (Hooks.desktopSessionRunning && Hooks.desktopSessionRunning())
    return kDesktopRunning;
  try {
    Run(Hooks.closeMultiChats);
  } catch (...) {
    // Closing the multi-person chats never stops the close.
  }
  return QString();
}

void TAppShell::Close()
{
  DebugError(QStringLiteral("程序被CLOSE"));
  if (!SignedIn())
    return;
  Run(Hooks.sendOffline);
  Run(Hooks.stopTipTimer);
  try {
    Run(Hooks.saveOpenConversations);
    Run(Hooks.saveOwnProfile);
    if (chatCFG_)
      chatCFG_->Save();
    if (userConfig_)
      userConfig_->SaveSettings();
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("FormClose") + QString::fromLocal8Bit(e.what()));
  } catch (...) {
    DebugError(QStringLiteral("FormClose"));
  }
}

bool IsSessionPacket(const QByteArray& packet)
{
  const auto code = PeekCmdCode(packet);
  const TCmdInfo* info = code ? FindCmdInfo(*code) : nullptr;
  return info && info->dir == TCmdDir::ToClient;
}

bool QueueInbound(TRecvPackList& list, TInboundPacket packet)
{
  if (list.size() >= kMaxQueuedPeerPackets && !IsSessionPacket(packet.Packet))
    return false;
  list.push_back(std::move(packet));
  return true;
}

bool TAppShell::QueuePacket(QByteArray packet, TPackUdp::TAckTicket ack)
{
  const std::lock_guard guard(csRecvPack);
  if (!RecvPackList || destroyed_)
    return false;
  const auto code = PeekCmdCode(packet);
  if (!QueueInbound(*RecvPackList, {std::move(packet), ack})) {
    if (!refusing_)
      DebugMsg(QStringLiteral("Inbound queue full: %1 left for the server to send again").arg(code.value_or(0)));
    refusing_ = true;
    return false;
  }
  refusing_ = false;
  return true;
}

void TAppShell::Destroy()
{
  if (!created_ || destroyed_)
    return;
  // Every thread that uses an object is stopped and joined before the object goes.
  // 1. Heartbeat and drive thread: asked to end, then waited for (they use the channel, the queue and the
  //    registries).
  if (shakeHandThread_)
    shakeHandThread_->Terminate();
  if (packDriveThread_)
    packDriveThread_->Terminate();
  if (shakeHandThread_)
    shakeHandThread_->WaitFor();
  if (packDriveThread_)
    packDriveThread_->WaitFor();
  // 2. The channels (each deactivation joins its receive thread): no packet is queued and no token answer
  //    writes the settings after this.  MainUDP's pending resends and partial messages are discarded.
  Run(Hooks.stopChannels);
  if (mainUDP_)
    mainUDP_->SetActive(false);
  if (tokenUDP_)
    tokenUDP_->SetActive(false);
  {
    const std::lock_guard guard(csRecvPack);
    destroyed_ = true;
  }
  // 3. MainUDP goes (and TokenUDP, now idle).
  MainUDP = nullptr;
  mainUDP_.reset();
  TokenUDP = nullptr;
  tokenUDP_.reset();
  // 4. Settings.
  ChatCFG = nullptr;
  chatCFG_.reset();
  // 5. Packets still queued are freed, never dispatched.
  {
    const std::lock_guard guard(csRecvPack);
    RecvPackList = nullptr;
    recvPackList_.reset();
  }
  // 6. Lists and managers.
  {
    const std::lock_guard guard(csUnread);
    UnreadList = nullptr;
    unreadList_.reset();
  }
  Run(Hooks.freeManagers);
  Run(Hooks.freeRegistries);
  // 7. Hot keys, then the per-user settings.
  if (userConfig_)
    userConfig_->UnregisterHotKeys();
  UserConfig = nullptr;
  userConfig_.reset();
  // 8. Cipher object.
  Crypt = nullptr;
  crypt_.reset();
  // The sound player and the two thread objects last: nothing runs on them any more.
  SoundThread = nullptr;
  soundThread_.reset();
  PackDriveThread = nullptr;
  packDriveThread_.reset();
  ShakeHandThread = nullptr;
  shakeHandThread_.reset();
  if (AppShell == this)
    AppShell = nullptr;
}
