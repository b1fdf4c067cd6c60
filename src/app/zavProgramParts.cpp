/*
 * Wires the program's handler objects to the main window once the windows exist. TProgramParts
 * owns a TImpl whose constructor creates the chat, crowd, friend and file-notice handlers,
 * registers them with the main window's packet manager, connects their signals to the main window,
 * and publishes the chat, crowd and temp-chat environments and the menu callbacks that the windows
 * read. The destructor undoes this in a set order: the shell's threads stop first, then callbacks
 * and environments are cleared and the file commands unregistered, before the unique_ptr members
 * free the handlers. ShowWebNotice keeps a single web notice window for system messages.
 */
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
#include "uPackContacts.h"
#include "uSession.h"
#include "zavAppLocks.h"
#include "zavChatCFG.h"
#include "zavCrowdDialogs.h"
#include "zavCrowdWindow.h"
#include "zavDebug.h"
#include "zavFileJobs.h"
#include "zavFileNotices.h"
#include "zavForms.h"
#include "zavFriendWindows.h"
#include "zavHeads.h"
#include "zavLocks.h"
#include "zavMainImages.h"
#include "zavMsgPopup.h"
#include "zavPaths.h"
#include "zavShell.h"
#include "zavShowWeb.h"
#include "zavWindowPlace.h"

#include <QComboBox>
#include <QDir>
#include <QImageReader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>

namespace {

// Guarded pointer to the one notice window, which deletes itself on close. It reads null after
// that, so the next notice makes a new window.
QPointer<TfrmShowWeb> webNotice;

}  // namespace

bool ShowWebNotice(const QString& address)
{
  // StrictMode leaves a malformed address invalid instead of repairing it, so IsWebAddress refuses
  // it. Surrounding spaces are trimmed first.
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!TfrmShowWeb::IsWebAddress(url)) {
    // At most 200 characters of the refused text are logged.
    DebugError(QStringLiteral("ShowWebNotice: not a web address, refused: ") + address.left(200));
    return false;
  }
  // An open notice window is reused: the new page replaces the old one and the window is raised.
  // Only a new window is sized and centred.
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

  // References into TProgramWindows, so those windows must outlive this object; the destructor
  // still uses main.
  TfrmChatIM& main;
  TfrmSetUserInfo& settings;
  QString exeDir;
  QString resources;         // pictures and sounds, always beside the program
  const THeadImages& heads;  // the main window's, read once for every window
  // Maps the handle carried in a crowd answer back to the window that asked; shared with the crowd
  // context.
  TWindowHandles handles;
  std::unique_ptr<TChatHandlers> chat;
  std::unique_ptr<TCrowdChat> crowdChat;
  std::unique_ptr<TFriendHandlers> friendHandlers;
  std::unique_ptr<TFriendWindows> friendWindows;
  std::unique_ptr<TCrowdContext> crowdContext;
  // File transfers: the list belongs to the signed-in account (its incoming folder names the number), the notices
  // outlive it.
  std::unique_ptr<TFileNotices> fileNotices;
  std::unique_ptr<TTransmitFileManage> files;
  // The account the current transfer list belongs to, compared at each sign-in.
  TUserNo filesOwner;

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
  // One sender shared by the chat, crowd and friend handlers; every packet goes through the main
  // window's SendToServer.
  const auto send = [this](const QByteArray& packet) { main.SendToServer(packet); };
  // The session's message sound (it checks the user's sound switch).
  const auto playMessageSound = [this] {
    // The hook is checked first, so while it is unset messages arrive silently.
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
    // Kind 1 carries a web address, which ShowWebNotice checks and may refuse; every other kind is
    // pop-up text. The sound plays before either, even for a refused address.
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
  // The own record is saved only while the local store is open, and the password goes with it only
  // when UserConfig has SavePWD set.
  friendHandlers->SetSaveOwnProfile([] {
    if (::datChatIM && ::datChatIM->IsOpen())
      SaveMyInfo(*::datChatIM, OwnUser, UserConfig && UserConfig->SavePWD);
  });
  friendHandlers->RegisterHandlers(main.PackManager());
  // A friend added here is in the registry already: the trees and everything else that follows the friend list
  // take it at once; a saved profile shows at once wherever the own record is drawn (name, title, tray).
  QObject::connect(friendHandlers.get(), &TFriendHandlers::friendsChanged, &main,
                   [this] { emit main.ContactHandlers().friendsChanged(); });
  // The own number goes through the same userInfoChanged signal as any other user's, so every view
  // of the own record redraws.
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
  // Lets the friend windows put a number and password into the main window's login boxes.
  friendWindows->SetFillLogin([this](TUserNo number, const QString& password) {
    main.NumberBox()->setCurrentText(QString::number(number.value));
    main.PasswordBox()->setText(password);
  });
  const auto signedIn = [this] { return main.Session().Phase() == TSession::TPhase::SignedIn; };
  // The settings window gets the own record, the friend handlers for its server requests and a
  // live check of the session phase. The destructor detaches it again with an empty context.
  windows.frmSetUserInfo->Attach({&OwnUser, friendHandlers.get(), &heads, signedIn});

  // File transfers, from the first sign-in of each account on.
  TFileNoticeEnv noticeEnv;
  noticeEnv.imagesFolder = resources + QStringLiteral("Images/");
  noticeEnv.nickOf = [this](TUserNo user) {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = main.Friends().Find(user);
    // An unknown user gives an empty name.
    return rec ? CleanText(rec->NickName) : QString();
  };
  noticeEnv.screensFolder = QDir(exeDir).filePath(QStringLiteral("Screens")) + u'/';
  // Pictures wider than 360 pixels give 360, others 0. An 800-pixel screenshot gives 360, a
  // 200-pixel one 0, and an unreadable file reads width -1 and also gives 0.
  noticeEnv.pictureWidth = [](const QString& path) {
    const int width = QImageReader(path).size().width();
    return width > 360 ? 360 : 0;
  };
  fileNotices = std::make_unique<TFileNotices>(noticeEnv);
  // On each sign-in the same account keeps its transfer list. A different account, or the first
  // sign-in, detaches the notices, frees the old list and builds a new one that registers its
  // packet handlers. Without ChatCFG no list is made and the notices stay detached.
  QObject::connect(&main.Session(), &TSession::signedIn, fileNotices.get(), [this] {
    if (files && filesOwner == OwnUser.UserID)
      return;
    // The notices are detached before the old list is freed, so they never point at it after it is
    // gone.
    fileNotices->Attach(nullptr);
    files.reset();
    if (!ChatCFG)
      return;
    files = std::make_unique<TTransmitFileManage>(TransferEnvOf(main.Session(), *ChatCFG, OwnUser, &main.Friends()));
    files->RegisterHandlers(main.PackManager());
    filesOwner = OwnUser.UserID;
    fileNotices->Attach(files.get());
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
  env.receiveFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  env.alertTray = [this](TUserNo user) { main.AddUnread(QString::number(user.value)); };
  env.screensFolder = noticeEnv.screensFolder;
  SetChatEnv(env);
  // Sends a screenshot to the first one-to-one chat window; does nothing when none is open.
  main.SetScreenHotKey([] {
    if (TfrmChatSingle* w = FirstSingleChat())
      w->SendScreenShot();
  });
  SetCrowdEnv({crowdChat.get(), &main.Crowds(),
               [this](const TUserRec& user) {
                 // The second argument is true for every status other than StatusOnline. The
                 // picture is scaled to fit 20 by 20 with its aspect kept.
                 return heads.Head(user.HeadID, user.Status != StatusOnline)
                     .scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
               },
               [](TUserNo user) { OpenTempChat(user); }});
  SetTempChatEnv({[this](TUserNo user, const QString& nick) { friendWindows->OpenAddFriend(user, nick); },
                  [](TUserNo user) { OpenChatHistory(user); }, [this](int headId) { return heads.Head(headId); }});

  // Holds references to crowdChat and handles. It is declared after them, so it is freed first.
  crowdContext.reset(new TCrowdContext{
      *crowdChat, main.Crowds(), main.Users(), OwnUser, handles, [this](QWidget* beside) { OpenFriendPicker(beside); },
      [this] { emit main.ContactHandlers().crowdsChanged(); },
      [](QWidget* parent, const QString& text) { QMessageBox::information(parent, QStringLiteral("提示"), text); }});

  // The main window's menus.
  main.SetOpenChat([](TUserNo user) { OpenSingleChat(user); });
  main.SetOpenTempChat([](TUserNo user) { OpenTempChat(user); });
  main.SetOpenHistory([](TUserNo user) { OpenChatHistory(user); });
  main.SetOpenUserInfo([this](TUserNo user) { friendWindows->OpenUserInfo(user); });
  main.SetOpenValidate([this](TUserNo user, const QString& nick) { friendWindows->OpenAddFriend(user, nick); });
  main.SetOpenFindUser([this] { friendWindows->OpenFindUser(); });
  // Centred over the main window only when not already showing, so a window the user moved stays
  // where it is when opened again.
  main.SetOpenSettings([&windows] {
    if (!windows.frmSetUserInfo->isVisible())
      zavPlace::Centre(windows.frmSetUserInfo.get(), windows.frmChatIM.get());
    windows.frmSetUserInfo->show();
    windows.frmSetUserInfo->raise();
    windows.frmSetUserInfo->activateWindow();
  });
  main.SetOpenRegister([this] {
    // Without a configuration the menu does nothing. The sign-in state goes along with the
    // registration address.
    if (ChatCFG)
      friendWindows->OpenRegister(ChatCFG->UrlRegist, main.Session().Phase() == TSession::TPhase::SignedIn);
  });
  main.SetOpenCrowd([](TCrowdNo crowd) { OpenCrowdChat(crowd); });
  main.SetOpenCrowdSettings([this](TCrowdNo crowd) {
    // Each call makes a new dialog parented to the main window.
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
  // An empty context keeps the settings window from reaching the friend handlers that are about to
  // be freed.
  settings.Attach({});
  // These callbacks capture this, so they are cleared before this object goes.
  main.SetSystemMessage({});
  main.SetScreenHotKey({});
  main.ContactHandlers().SetWindowResolver({});
  // The chat, crowd and temp-chat environments hold pointers into this object and are reset before
  // it is freed.
  SetChatEnv({});
  if (fileNotices)
    fileNotices->Attach(nullptr);
  // These five file commands get empty handlers before the transfer list is freed.
  for (TCmdCode code : {TCmdCode::CmdFileRequest, TCmdCode::CmdFileAnswer, TCmdCode::CmdFileCancel,
                        TCmdCode::CmdFileStop, TCmdCode::CmdFileReady})
    main.PackManager().Register(code, {});
  files.reset();
  SetCrowdEnv({});
  SetTempChatEnv({});
}

QString TProgramParts::TImpl::AutoReplyText() const
{
  // A negative choice gives no text, and so does a choice past the end of the texts merged from
  // ChatCFG and UserConfig. With three texts, choice 1 gives the second and choice 3 gives empty.
  const int choice = main.AutoReplyChoice();
  if (choice < 0 || !ChatCFG || !UserConfig)
    return {};
  const QStringList texts = MergedStateMessages(*ChatCFG, *UserConfig);
  return choice < texts.size() ? texts.at(choice) : QString();
}

void TProgramParts::TImpl::RequestUserInfo(TUserNo user)
{
  TCmdGetUserInfo ask;
  // The request carries the own header fields, taken from OwnUser.
  ask.Head = HeadFieldsOf(OwnUser);
  ask.User = user;
  main.SendToServer(ask.Write());
}

void TProgramParts::TImpl::OpenFriendPicker(QWidget* beside)
{
  TfrmSelectFriend* picker = friendWindows->OpenSelectFriend(beside, beside);
  // No picker means nothing to place.
  if (!picker)
    return;
  // The picker frees itself when closed.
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
  // Valid while this object lives; the constructor always creates the crowd context.
  return *d_->crowdContext;
}
