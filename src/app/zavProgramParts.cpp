#include "zavProgramParts.h"

#include "ChatSingle.h"
#include "ChatTemp.h"
#include "PackDriveThread.h"
#include "UserFriendManage.h"
#include "frmChatHistory.h"
#include "uChatHandlers.h"
#include "uContactHandlers.h"
#include "uCrowdChat.h"
#include "uCrypt.h"
#include "uFriendHandlers.h"
#include "uMagicEmotion.h"
#include "uPackContacts.h"
#include "uSession.h"
#include "zavAVHost.h"
#include "zavAppLocks.h"
#include "zavCallHandlers.h"
#include "zavChatCFG.h"
#include "zavChatDesk.h"
#include "zavCrowdDialogs.h"
#include "zavCrowdWindow.h"
#include "zavDebug.h"
#include "zavFileJobs.h"
#include "zavFileNotices.h"
#include "zavForms.h"
#include "zavFriendWindows.h"
#include "zavHeads.h"
#include "zavLocks.h"
#include "zavMagicChat.h"
#include "zavMainImages.h"
#include "zavMediaDeviceQt.h"
#include "zavMsgPopup.h"
#include "zavPaths.h"
#include "zavShell.h"
#include "zavShowWeb.h"
#include "zavSingleCall.h"
#include "zavWindowMessageDefs.h"
#include "zavWindowPlace.h"

#include <QComboBox>
#include <QDir>
#include <QImageReader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

namespace {

QPointer<TfrmShowWeb> webNotice;

}  // namespace

bool ShowWebNotice(const QString& address)
{
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!TfrmShowWeb::IsWebAddress(url)) {
    DebugError(QStringLiteral("ShowWebNotice: not a web address, refused: ") + address.left(200));
    return false;
  }
  if (!webNotice) {
    webNotice = new TfrmShowWeb;
    webNotice->setAttribute(Qt::WA_DeleteOnClose);
    webNotice->setWindowTitle(QString());
    webNotice->resize(392, 266);
    zavPlace::Centre(webNotice, ChatEnv().mainWindow);
  }
  webNotice->Navigate(url);
  webNotice->show();
  webNotice->raise();
  return true;
}

struct TProgramParts::TImpl {
  TImpl(TProgramWindows& windows, const QString& exeDir);
  ~TImpl();

  TfrmChatIM& main;
  TfrmSetUserInfo& settings;
  QString exeDir;
  QString resources;         // pictures and sounds, always beside the program
  const THeadImages& heads;  // the main window's, read once for every window
  TWindowHandles handles;
  std::unique_ptr<TChatHandlers> chat;
  std::unique_ptr<TCrowdChat> crowdChat;
  std::unique_ptr<TFriendHandlers> friendHandlers;
  std::unique_ptr<TFriendWindows> friendWindows;
  std::unique_ptr<TCrowdContext> crowdContext;
  std::unique_ptr<TMagicEmotions> magic;
  // File transfers: the list belongs to the signed-in account (its incoming folder names the number), the notices
  // outlive it.
  std::unique_ptr<TFileNotices> fileNotices;
  std::unique_ptr<TTransmitFileManage> files;
  TUserNo filesOwner;
  // Calls: the shared sender of the whole program, and the friends' call signalling for the chat windows.
  std::unique_ptr<TzavAVHost> av;
  std::unique_ptr<TzavCallHandlers> callSignals;

  void CreateCalls();
  std::unique_ptr<TDeskPart> desk;  // desktop viewing, the same way

  QString AutoReplyText() const;
  void RequestUserInfo(TUserNo user);
  void OpenFriendPicker(QWidget* beside);
};

TProgramParts::TImpl::TImpl(TProgramWindows& windows, const QString& folder)
    : main(*windows.frmChatIM),
      settings(*windows.frmSetUserInfo),
      exeDir(folder),
      resources(ProgramResourceDir()),
      heads(main.Images().Heads())
{
  const auto send = [this](const QByteArray& packet) { main.SendToServer(packet); };
  // The session's message sound (it checks the user's sound switch).
  const auto playMessageSound = [this] {
    if (main.Session().Hooks.playMessageSound)
      main.Session().Hooks.playMessageSound();
  };

  // One-to-one and offline messages.
  chat = std::make_unique<TChatHandlers>(main.Users(), main.Friends(), OwnUser, *UnreadList);
  chat->SetSend(send);
  chat->SetStore(::datChatIM);
  chat->AutoReplyText = [this] { return AutoReplyText(); };
  chat->PlayMessageSound = playMessageSound;
  chat->HoldAck = [this] { return main.PackDrive().HoldCurrent(); };
  chat->RegisterHandlers(main.PackManager());
  QObject::connect(&main.ContactHandlers(), &TContactHandlers::friendsChanged, chat.get(),
                   &TChatHandlers::FriendsChanged);
  QObject::connect(&main.Session(), &TSession::sessionReset, chat.get(), &TChatHandlers::SessionEnded);
  QObject::connect(chat.get(), &TChatHandlers::chatArrived, &main,
                   [this](qint32 sender, bool) { main.AddUnread(QString::number(sender)); });
  QObject::connect(chat.get(), &TChatHandlers::strangerFiled, &main, [this](qint32) {
    emit main.ContactHandlers().friendsChanged();  // the strangers group shows the newcomer
  });
  QObject::connect(chat.get(), &TChatHandlers::recentTouched, &main,
                   [this](qint32 user, bool) { main.TouchRecentContact(TUserNo(user)); });
  QObject::connect(chat.get(), &TChatHandlers::systemNotice, &main,
                   [this](const QString& text) { ShowSystemPopup(text, &main); });

  // System messages: a pop-up text or a web page, after the message sound.
  main.SetSystemMessage([this, playMessageSound](int kind, const QString& text) {
    playMessageSound();
    if (kind == 1)
      ShowWebNotice(text);
    else
      ShowSystemPopup(text, &main);
  });

  // Crowd messages and crowd administration; crowd answers find the window that asked by its handle.
  crowdChat = std::make_unique<TCrowdChat>(main.Crowds(), OwnUser);
  crowdChat->SetSend(send);
  crowdChat->SetStore(::datChatIM);
  crowdChat->RegisterHandlers(main.PackManager());
  QObject::connect(crowdChat.get(), &TCrowdChat::crowdChatArrived, &main, [this](qint32) { main.StartCrowdBlink(); });
  main.ContactHandlers().SetWindowResolver([this](qint32 handle) { return handles.Find(handle); });

  // Friend search and requests, profiles, personal settings, registration.
  friendHandlers = std::make_unique<TFriendHandlers>(main.Users(), main.Friends(), OwnUser);
  friendHandlers->SetSend(send);
  friendHandlers->SetPlayNoticeSound(playMessageSound);
  friendHandlers->SetSaveOwnProfile([] {
    if (::datChatIM && ::datChatIM->IsOpen())
      SaveMyInfo(*::datChatIM, OwnUser, UserConfig && UserConfig->SavePWD);
  });
  friendHandlers->RegisterHandlers(main.PackManager());
  // A friend added here is in the registry already: the trees and everything else that follows the friend list
  // take it at once; a saved profile shows at once wherever the own record is drawn (name, title, tray).
  QObject::connect(friendHandlers.get(), &TFriendHandlers::friendsChanged, &main,
                   [this] { emit main.ContactHandlers().friendsChanged(); });
  QObject::connect(friendHandlers.get(), &TFriendHandlers::ownProfileChanged, &main,
                   [this] { emit main.ContactHandlers().userInfoChanged(OwnUser.UserID.value); });
  TFriendContext friendContext;
  friendContext.users = &main.Users();
  friendContext.friends = &main.Friends();
  friendContext.groups = &main.Groups();
  friendContext.own = &OwnUser;
  friendContext.handlers = friendHandlers.get();
  friendContext.contacts = &main.ContactHandlers();
  friendContext.onlineCount = [this] { return main.Session().OnlineCount(); };
  friendContext.heads = &heads;
  friendContext.exeDir = resources;
  friendContext.owner = &main;
  friendWindows = std::make_unique<TFriendWindows>(friendContext);
  friendWindows->SetFillLogin([this](TUserNo number, const QString& password) {
    main.NumberBox()->setCurrentText(QString::number(number.value));
    main.PasswordBox()->setText(password);
  });
  const auto signedIn = [this] { return main.Session().Phase() == TSession::TPhase::SignedIn; };
  windows.frmSetUserInfo->Attach({&OwnUser, friendHandlers.get(), &heads, signedIn});

  // File transfers, from the first sign-in of each account on.
  TFileNoticeEnv noticeEnv;
  noticeEnv.imagesFolder = resources + QStringLiteral("Images/");
  noticeEnv.nickOf = [this](TUserNo user) {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = main.Friends().Find(user);
    return rec ? CleanText(rec->NickName) : QString();
  };
  noticeEnv.screensFolder = QDir(exeDir).filePath(QStringLiteral("Screens")) + u'/';
  noticeEnv.pictureWidth = [](const QString& path) {  // at most 360 by 200 pixels in the conversation
    const QSize size = QImageReader(path).size();
    if (size.width() <= 0 || size.height() <= 0)
      return 0;
    const int width = std::min({size.width(), 360, int(qint64(size.width()) * 200 / size.height())});
    return width < size.width() ? std::max(width, 1) : 0;
  };
  fileNotices = std::make_unique<TFileNotices>(noticeEnv);
  QObject::connect(&main.Session(), &TSession::signedIn, fileNotices.get(), [this] {
    if (files && filesOwner == OwnUser.UserID)
      return;
    fileNotices->Attach(nullptr);
    files.reset();
    if (!ChatCFG)
      return;
    TTransferEnv transferEnv = TransferEnvOf(main.Session(), *ChatCFG, OwnUser, &main.Friends());
    transferEnv.waitForFriends = true;  // offers that come before the friend list wait for it
    files = std::make_unique<TTransmitFileManage>(transferEnv);
    files->RegisterHandlers(main.PackManager());
    QObject::connect(&main.ContactHandlers(), &TContactHandlers::friendsChanged, files.get(),
                     &TTransmitFileManage::FriendsKnown);
    bool listed = false;
    {
      const std::lock_guard guard(csUser);
      listed = main.Friends().Count() > 0;
    }
    if (listed)
      files->FriendsKnown();
    filesOwner = OwnUser.UserID;
    fileNotices->Attach(files.get());
  });

  CreateCalls();
  desk = std::make_unique<TDeskPart>(resources + QStringLiteral("Images/"), [this](TUserNo user) {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = main.Friends().Find(user);
    return rec ? CleanText(rec->NickName) : QString();
  });
  QObject::connect(&main.Session(), &TSession::signedIn, desk->Notices(), [this] {
    if (ChatCFG)
      desk->SignedIn(TransferEnvOf(main.Session(), *ChatCFG, OwnUser, &main.Friends()), OwnUser.UserID,
                     main.PackManager());
  });

  // The chat windows' environment.
  TChatEnv env;
  env.chat = chat.get();
  env.contacts = &main.ContactHandlers();
  env.users = &main.Users();
  env.friends = &main.Friends();
  env.groups = &main.Groups();
  env.store = ::datChatIM;
  env.own = &OwnUser;
  env.mainWindow = &main;
  env.programFolder = resources;
  env.requestUserInfo = [this](TUserNo user) { RequestUserInfo(user); };
  env.showUserInfo = [this](TUserNo user) { friendWindows->OpenUserInfo(user); };
  env.files = fileNotices.get();
  env.desk = desk->Notices();
  env.receiveFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  env.alertTray = [this](TUserNo user) { main.AddUnread(QString::number(user.value)); };
  env.av = av.get();
  // Magic emoticons: the picker of the chat windows, the sending, the answers and the player.
  magic = std::make_unique<TMagicEmotions>(OwnUser);
  magic->SetSend(send);
  magic->RegisterHandlers(main.PackManager());
  ConnectMagicChat({magic.get(),
                    [] { return ChatCFG ? ChatCFG->UrlSelectFlash : QString(); },
                    [this] {
                      return TMagicMovieSource{ChatCFG ? ChatCFG->UrlGetFlash : QString(), resources,
                                               ProgramExeDir() + QStringLiteral("Cache/Magic/")};
                    },
                    {}});
  env.selectFlash = [](QWidget* window) { SelectFlashFor(window); };
  env.screensFolder = noticeEnv.screensFolder;
  SetChatEnv(env);
  main.SetScreenHotKey([] {
    if (TfrmChatSingle* w = FirstSingleChat())
      w->SendScreenShot();
  });
  SetCrowdEnv({crowdChat.get(), &main.Crowds(),
               [this](const TUserRec& user) {
                 return heads.Head(user.HeadID, user.Status != StatusOnline)
                     .scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
               },
               [](TUserNo user) { OpenTempChat(user); }});
  SetTempChatEnv({[this](TUserNo user, const QString& nick) { friendWindows->OpenAddFriend(user, nick); },
                  [](TUserNo user) { OpenChatHistory(user); }, [this](int headId) { return heads.Head(headId); }});

  crowdContext.reset(new TCrowdContext{
      *crowdChat, main.Crowds(), main.Users(), OwnUser, handles, [this](QWidget* beside) { OpenFriendPicker(beside); },
      [this] { emit main.ContactHandlers().crowdsChanged(); },
      [](QWidget* parent, const QString& text) { QMessageBox::information(parent, QStringLiteral("提示"), text); }});

  // The main window's menus.
  main.SetOpenChat([](TUserNo user) { OpenSingleChat(user); });
  main.SetStartVideo([](TUserNo user) {
    if (TfrmChatSingle* w = OpenSingleChat(user))
      w->StartCall(ckVideo);
  });
  main.SetOpenTempChat([](TUserNo user) { OpenTempChat(user); });
  main.SetOpenHistory([](TUserNo user) { OpenChatHistory(user); });
  main.SetOpenUserInfo([this](TUserNo user) { friendWindows->OpenUserInfo(user); });
  main.SetOpenValidate([this](TUserNo user, const QString& nick) { friendWindows->OpenAddFriend(user, nick); });
  main.SetOpenFindUser([this] { friendWindows->OpenFindUser(); });
  main.SetOpenSettings([&windows] {
    if (!windows.frmSetUserInfo->isVisible())
      zavPlace::Centre(windows.frmSetUserInfo.get(), windows.frmChatIM.get());
    windows.frmSetUserInfo->show();
    windows.frmSetUserInfo->raise();
    windows.frmSetUserInfo->activateWindow();
  });
  main.SetOpenRegister([this] {
    if (ChatCFG)
      friendWindows->OpenRegister(ChatCFG->UrlRegist, main.Session().Phase() == TSession::TPhase::SignedIn);
  });
  main.SetOpenCrowd([](TCrowdNo crowd) { OpenCrowdChat(crowd); });
  main.SetOpenCrowdSettings([this](TCrowdNo crowd) {
    auto* dialog = new TfrmCrowd_Set(*crowdContext, crowd, &main);
    zavPlace::CentreOver(dialog, &main);
    dialog->show();
  });
  main.SetCreateCrowd([this] {
    auto* dialog = new TfrmCrowd_Create(*crowdContext, &main);
    zavPlace::CentreOver(dialog, &main);
    dialog->show();
  });
}

TProgramParts::TImpl::~TImpl()
{
  // The session's threads stop, and the packets they queued go, before the handlers registered here do: the shell
  // dispatches what arrives while it waits for its threads, which would reach freed handlers.  (The main window's
  // own destroy step finds this done.)
  main.Shell().Destroy();
  settings.Attach({});
  main.SetSystemMessage({});
  main.SetScreenHotKey({});
  main.ContactHandlers().SetWindowResolver({});
  SetChatEnv({});
  if (fileNotices)
    fileNotices->Attach(nullptr);
  for (TCmdCode code : {TCmdCode::CmdFileRequest, TCmdCode::CmdFileAnswer, TCmdCode::CmdFileCancel,
                        TCmdCode::CmdFileStop, TCmdCode::CmdFileReady})
    main.PackManager().Register(code, {});
  files.reset();
  callSignals->UnregisterHandlers(main.PackManager());
  av->UnregisterHandlers(main.PackManager());
  ConnectMagicChat({});
  for (TCmdCode code : {TCmdCode::CmdMagicEmotion, TCmdCode::AnsMagicEmotion, TCmdCode::CmdMultiMagicEmotion,
                        TCmdCode::CmdMultiMagicEmotionArrive})
    main.PackManager().Register(code, {});
  desk->Release(main.PackManager());
  SetCrowdEnv({});
  SetTempChatEnv({});
}

void TProgramParts::TImpl::CreateCalls()
{
  av = std::make_unique<TzavAVHost>(
      TzavAVHost::TEnv{[this](const QByteArray& p) { main.SendToServer(p); }, [] { return HeadFieldsOf(OwnUser); },
                       [] { return OwnUser.NickName; }, ChatCFG ? ChatCFG->VideoSingle : 1000,
                       TGuideCFG(exeDir + QStringLiteral("AVSet.ini")).VideoDrvIndex});
  av->Sender().Audio().InputFactory = [] { return std::make_unique<TQtAudioInput>(); };
  av->Sender().Video().SourceFactory = [](int index) { return MakeVideoSource(index); };
  av->Sender().Video().VideoMode = 3;  // 352 x 288
  av->RegisterHandlers(main.PackManager());
  callSignals = std::make_unique<TzavCallHandlers>(
      TzavCallHandlers::TEnv{[this](TUserNo user) {
                               const std::lock_guard guard(csUser);
                               const TUserRec* rec = main.Friends().Find(user);
                               return rec && rec->FriendGroupID.value >= DefaultGroupNo.value;
                             },
                             [] { return ChatCFG ? qint32(ChatCFG->ServerIP) : 0; }});
  // An invitation opens the friend's window; the rest reach only a window that is open.
  callSignals->OnInvitation = [](TUserNo from, const QString&, int kind, qint32 addr, quint16 port) {
    TfrmChatSingle* w = OpenSingleChat(from);
    if (w && kind == ckVideo)
      WmVideoInvite::Post(w, addr, port);
    else if (w)
      WmAudioInvite::Post(w, addr, port);
  };
  callSignals->OnAnswer = [](TUserNo from, bool accepted) {
    WmCallAnswer::Post(FindSingleChat(from), accepted ? 1 : 0);
  };
  callSignals->OnWithdrawn = [](TUserNo from) { WmCallWithdrawn::Post(FindSingleChat(from)); };
  callSignals->OnEnded = [](TUserNo from) { WmCallEnded::Post(FindSingleChat(from)); };
  callSignals->RegisterHandlers(main.PackManager());
}

QString TProgramParts::TImpl::AutoReplyText() const
{
  const int choice = main.AutoReplyChoice();
  if (choice < 0 || !ChatCFG || !UserConfig)
    return {};
  const QStringList texts = MergedStateMessages(*ChatCFG, *UserConfig);
  return choice < texts.size() ? texts.at(choice) : QString();
}

void TProgramParts::TImpl::RequestUserInfo(TUserNo user)
{
  TCmdGetUserInfo ask;
  ask.Head = HeadFieldsOf(OwnUser);
  ask.User = user;
  main.SendToServer(ask.Write());
}

void TProgramParts::TImpl::OpenFriendPicker(QWidget* beside)
{
  TfrmSelectFriend* picker = friendWindows->OpenSelectFriend(beside, beside);
  if (!picker)
    return;
  picker->setAttribute(Qt::WA_DeleteOnClose);
  // Beside the asking dialog (to its right, or its left when the right has no room), as tall as the dialog.
  picker->resize(picker->width(), beside->height());
  zavPlace::Beside(picker, beside);
  picker->show();
}

TProgramParts::TProgramParts(TProgramWindows& windows, const QString& exeDir)
    : d_(std::make_unique<TImpl>(windows, exeDir))
{}

TProgramParts::~TProgramParts() = default;

TCrowdContext& TProgramParts::CrowdContext()
{
  return *d_->crowdContext;
}
