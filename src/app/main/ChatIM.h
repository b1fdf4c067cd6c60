// The main window TfrmChatIM: the login panel, the signing-in panel and the signed-in panel with the own status,
// the left button bar and the notebook of the four contact trees; the tray icon, the status and main menus, the
// window messages of the session and of other programs, the global message hot key and the close guards.
//
// Windows of other areas (chat, friend search, settings, crowds, ...) are plugged in with the Set... openers
// below; until one is set, the menu items and commands that open it are shown disabled.
#pragma once

#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uUserManage_IM.h"
#include "zavShell.h"

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMovie;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QTreeWidgetItem;
class QToolButton;
class QWidget;
class TContactHandlers;
class TCrowdTree;
class TFriendTree;
class TLocalMessageServer;
class TMainImages;
class TPackDrive;
class TPackManage;
class TQtSoundPlayer;
class TRecentTree;
class TRoomTree;
class TSession;
class THotKeyX11;
class TdatChatIM;

// The local store of the signed-in user (the data module, created with the program's windows).
extern TdatChatIM* datChatIM;

class TfrmChatIM : public QMainWindow {
  Q_OBJECT
public:
  // The panels: 0 login, 1 signing in, 2 signed in.
  enum TPanel { PanelLoginState = 0, PanelLoginingState = 1, PanelChatState = 2 };
  // The class name other programs address their messages to.
  static inline const QString kWindowClass = QStringLiteral("TfrmChatIM");
  static inline const QString kRoomHallClass = QStringLiteral("TfrmRoomHall");

  // FormCreate runs here: the program-wide objects exist when the constructor returns.  exeDir is the data folder
  // (settings, user data); pictures and sounds come from resourceDir (beside the program when empty).
  explicit TfrmChatIM(const QString& exeDir, QWidget* parent = nullptr, const QString& resourceDir = {});
  ~TfrmChatIM() override;  // FormDestroy

  TAppShell& Shell() { return *shell_; }
  TSession& Session() { return *session_; }
  // Shows a short notice ("提示", a red text and "确认"); modal or not.
  static void ShowNotice(const QString& text, bool modal, QWidget* parent = nullptr);

  // --- windows of other areas -----------------------------------------------------------------------------------
  void SetOpenChat(std::function<void(TUserNo)> open);  // one-to-one chat window (focused)
  void SetScreenHotKey(std::function<void()> run) { screenHotKey_ = std::move(run); }  // hot key 200
  void SetOpenTempChat(std::function<void(TUserNo)> open);   // temporary chat window with a stranger
  void SetStartVideo(std::function<void(TUserNo)> start);    // opens the chat and starts its video (message 1136)
  void SetOpenMultiChat(std::function<void(TUserNo)> open);  // "加入多人聊天"
  void SetInviteToRoom(std::function<void(TUserNo)> open);   // "邀请进入房间"
  void SetOpenHistory(std::function<void(TUserNo)> open);    // "聊天记录"; 0 = the window without a friend
  void SetOpenUserInfo(std::function<void(TUserNo)> open);   // "查看好友资料"
  void SetOpenValidate(std::function<void(TUserNo, const QString&)> open);  // add-friend validation (74, 1136)
  void SetOpenFindUser(std::function<void()> open);                         // "查找用户", the search button
  void SetOpenSettings(std::function<void()> open);                         // "个人设置"
  void SetOpenRegister(std::function<void()> open);                         // "申请号码"
  void SetOpenCrowd(std::function<void(TCrowdNo)> open);          // "发送群落消息", a double click on a crowd
  void SetOpenCrowdSettings(std::function<void(TCrowdNo)> open);  // "群设置"
  void SetCreateCrowd(std::function<void()> open);                // "创建群"
  // Called for message 1934 with the user number and the window handle value the answer carried.
  void SetUserInfoArrived(std::function<void(TUserNo, qintptr)> refresh);
  // System messages from the server (kind 0 a pop-up text, 1 a web address); unset: a plain notice.
  void SetSystemMessage(std::function<void(int kind, const QString& text)> show);

  // --- for the other parts of the program ------------------------------------------------------------------------
  TPackManage& PackManager() { return *packManage_; }
  TPackDrive& PackDrive() { return *packDrive_; }
  // Sends one command packet to the IM server (through SendHook when set).
  void SendToServer(const QByteArray& packet) { Send(packet); }

  // --- for the chat windows ------------------------------------------------------------------------------------
  // A conversation has unread messages: the number joins UnreadList (no repeats) and the blinking starts.
  void AddUnread(const QString& number);
  // A conversation was read: the number leaves UnreadList.
  void RemoveUnread(const QString& number);
  // A crowd has unread messages (its UnreadCount was raised): the crowd icons blink until it is read.
  void StartCrowdBlink();
  // The user chatted with this friend: the recent-contact tree and the store follow.
  void TouchRecentContact(TUserNo user);
  // Opens the conversation with a user as the trees and the tray do (nothing for the blacklist, the temporary
  // chat for a stranger, the one-to-one chat otherwise).
  void OpenConversation(TUserNo user);

  // --- state, for the tests --------------------------------------------------------------------------------------
  int PanelState() const { return panelState_; }
  QLabel* NickNameLabel() const { return lbNickName; }
  int TrayImage() const { return trayImage_; }
  QString TrayHint() const;
  // The signed-in panel with its trees and their menus is built the first time anything needs it (a sign-in, a
  // registry signal, one of these accessors); the login panel alone is built with the window.
  bool ChatPanelBuilt() const { return Notebook != nullptr; }
  TFriendTree* FriendTree();
  TCrowdTree* CrowdTree();
  TRoomTree* RoomTree();
  TRecentTree* RecentTree();
  QMenu* StatusMenu() const { return pupmStatus; }
  QMenu* MainMenu() const { return pupmMenu; }
  QMenu* AwayMenu() const { return awayMenu_; }
  QMenu* FriendMenu();
  QMenu* GroupMenu();
  QMenu* SpaceMenu();
  QMenu* CrowdMenu();
  QMenu* MoveMenu();
  // The pictures of the window and its trees (also the head pictures the other windows share).
  const TMainImages& Images() const { return *images_; }
  QTimer* TipTimer() const { return tmrTip; }
  TUserManage& Users() { return users_; }
  TUserFriendManage& Friends() { return friends_; }
  TUserGroup& Groups() { return groups_; }
  TCrowdManage& Crowds() { return crowds_; }
  TContactHandlers& ContactHandlers() { return *contactHandlers_; }
  int AutoReplyChoice() const { return autoReply_; }
  bool LocalServerListening() const;
  // The commands sent to the server go through this hook when set (tests), else to the session.
  std::function<void(const QByteArray&)> SendHook;

  // Menus and commands, callable from tests as the menus call them.
  void PrepareFriendMenu(QTreeWidgetItem* node, bool recentTree);
  void PrepareCrowdMenu(QTreeWidgetItem* node);
  void AddGroup();
  void RenameGroup(TGroupNo group, const QString& typed);
  void DeleteGroup(TGroupNo group);
  void DeleteFriend(TUserNo user);
  void MoveFriend(TUserNo user, TGroupNo group);
  void ChooseStatus(int status);
  void ChooseAutoReply(int value);
  void ChangeUser();
  void TipTimerTimer();
  void TrayDoubleClick();
  // The messages other programs send (74, 1135, 1136, 1490, 1512).
  void HandleExternalMessage(int msg, qint64 wParam, qint64 lParam, const QByteArray& data);
  // Message 1135: a friend's conversation, or a stranger filed and a temporary chat opened.
  void OpenChatRequest(TUserNo user, bool online);

  QComboBox* NumberBox() const { return cbUserID; }
  QLineEdit* PasswordBox() const { return edPassword; }
  QCheckBox* SavePasswordBox() const { return cbSavePWD; }
  QCheckBox* HideLoginBox() const { return cbHideLogin; }
  QCheckBox* AutoLoginBox() const { return cbAutoLogin; }
  QPushButton* LoginButton() const { return btnLogin; }
  QPushButton* GuestRoomButton() const { return btnGuestRoom; }
  void btnLoginClick();
  void btnCancelClick();

signals:
  // A notice the window showed (also for the tests).
  void noticeShown(const QString& text);

protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  // building
  void BuildPanels();
  QWidget* BuildLoginPanel();
  QWidget* BuildLoginingPanel();
  QWidget* BuildChatPanel();
  void EnsureLoginingPanel();
  void EnsureChatPanel();
  void BuildMenus();
  void BuildTreeMenus();
  void BuildTray();
  void PlaceOnScreen();
  void ConnectSession();
  void ConnectContacts();
  void ConnectTrees();
  void ShowGroups();
  void FirstShow();
  void UpdateOpeners();

  // login panel
  void NumberChosen(const QString& text);
  void PasswordEdited();
  void AutoLoginToggled(bool on);
  void StartSignIn(quint8 status);
  void ToggleServerTest();
  void BuildServerTest();
  void ServerTestClick();

  // state
  void SetPanel(int panel);
  void OnPhase(int phase);
  void AfterSignIn();
  void ShowOwnStatus();
  void RebuildAwayMenu();
  void SetTrayImage(int index);
  void SetTrayCycling(bool on);
  void Notice(const QString& text, bool modal = false);
  void Send(const QByteArray& packet);
  void RefreshAfterFriends();
  void OpenUrl(const QString& url);
  void LaunchRoomLobby(bool guest);
  void LaunchGame();
  void EnterRoom(qint32 room);
  void SignOutReset();

  // docking
  void SlideOut();
  void SlideIn();

  QString exeDir_;
  QString resourceDir_;
  std::unique_ptr<TMainImages> images_;
  std::unique_ptr<TQtSoundPlayer> player_;
  std::unique_ptr<THotKeyX11> hotKeys_;
  std::unique_ptr<TAppShell> shell_;
  std::unique_ptr<TSession> session_;
  std::unique_ptr<TPackManage> packManage_;
  std::unique_ptr<TPackDrive> packDrive_;
  // The registries live as long as the main window.
  TUserManage users_;
  TUserFriendManage friends_;
  TUserGroup groups_;
  TCrowdManage crowds_;
  std::function<void(int, const QString&)> systemMessage_;
  std::unique_ptr<TContactHandlers> contactHandlers_;
  TLocalMessageServer* localServer_ = nullptr;

  // openers of other areas' windows
  std::function<void(TUserNo)> openChat_, openTempChat_, startVideo_, openMultiChat_, inviteToRoom_, openHistory_,
      openUserInfo_;
  std::function<void(TUserNo, const QString&)> openValidate_;
  std::function<void()> openFindUser_, openSettings_, openRegister_, createCrowd_;
  std::function<void(TCrowdNo)> openCrowd_, openCrowdSettings_;
  std::function<void(TUserNo, qintptr)> userInfoArrived_;
  std::function<void()> screenHotKey_;

  // timers
  QTimer* tmrRefresh = nullptr;    // the user registry's refresh cycle, started at the first sign-in
  QTimer* tmrTip = nullptr;        // TipTimer, 300 ms
  QTimer* tmrCrowd = nullptr;      // 200 ms
  QTimer* tmrTrayCycle = nullptr;  // 800 ms while signing in
  QTimer* tmrDock = nullptr;       // the docked window hides a moment after the mouse left

  // panels
  QStackedWidget* panels_ = nullptr;
  QWidget* loginPanel_ = nullptr;
  QWidget* loginingPanel_ = nullptr;
  QWidget* chatPanel_ = nullptr;
  int panelState_ = PanelLoginState;
  QLabel* imgWelcome = nullptr;
  QComboBox* cbUserID = nullptr;
  QLineEdit* edPassword = nullptr;
  QCheckBox* cbSavePWD = nullptr;
  QCheckBox* cbHideLogin = nullptr;
  QCheckBox* cbAutoLogin = nullptr;
  QPushButton* btnLogin = nullptr;
  QPushButton* btnGuestRoom = nullptr;
  QPushButton* btnRegister = nullptr;
  QWidget* PanelServerTest = nullptr;
  QComboBox* cbServer = nullptr;
  QLineEdit* edPort = nullptr;
  QLabel* imgLogining = nullptr;
  QLabel* aniLogining = nullptr;
  QMovie* movieLogining = nullptr;
  QPushButton* btnCancel = nullptr;
  QToolButton* imgHead = nullptr;
  QLabel* lbUserID = nullptr;
  QLabel* lbStatus = nullptr;
  QLabel* lbNickName = nullptr;
  QToolButton* btnMenu = nullptr;
  QToolButton* btnFriend = nullptr;
  QToolButton* btnRoom = nullptr;
  QToolButton* btnSearch = nullptr;
  QToolButton* btnGame = nullptr;
  QTabWidget* Notebook = nullptr;
  TFriendTree* tvFriend = nullptr;
  TCrowdTree* tvCrowd = nullptr;
  TRoomTree* tvRoom = nullptr;
  TRecentTree* tvFriend_Recently = nullptr;

  // menus
  QMenu* pupmStatus = nullptr;
  QMenu* awayMenu_ = nullptr;
  QActionGroup* awayGroup_ = nullptr;
  QMenu* pupmMenu = nullptr;
  QMenu* pupmSpace = nullptr;
  QMenu* pupmFriend = nullptr;
  QMenu* pupmGroup = nullptr;
  QMenu* pupmCrowd = nullptr;
  QMenu* moveMenu_ = nullptr;
  QAction* actDispNickName = nullptr;
  QAction *actSendMessage = nullptr, *actMultiChat = nullptr, *actHistory = nullptr, *actUserInfo = nullptr,
          *actAlias = nullptr, *actDeleteFriend = nullptr, *actMoveFriend = nullptr, *actInviteRoom = nullptr;
  QAction *actCrowdChat = nullptr, *actCrowdSettings = nullptr, *actExitCrowd = nullptr, *actCreateCrowd = nullptr,
          *actJoinCrowd = nullptr;
  QAction *actFindUser = nullptr, *actMenuSettings = nullptr, *actStatusSettings = nullptr, *actMenuHistory = nullptr,
          *actRegister = nullptr;
  QTreeWidgetItem* menuNode_ = nullptr;  // the node the open tree menu is about

  // tray
  QSystemTrayIcon* trayIcon = nullptr;
  int trayImage_ = 0;
  int trayCycle_ = 0;
  bool tipPhase_ = false;

  int autoReply_ = -1;
  bool pwdFromStore_ = false;  // the password box shows the remembered password
  bool firstShow_ = true;
  bool loadingNumber_ = false;

  // docking
  enum class TDock { None, Top, Left, Right };
  TDock dock_ = TDock::None;
  bool docked_hidden_ = false;
  std::unique_ptr<QWidget> dockStrip_;  // the edge strip that stands for the slid-out window
  QRect lastRect_;
  int edgeSpace_ = 3;
  int validSpace_ = 10;
};
