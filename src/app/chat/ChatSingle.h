// The one-to-one chat window, at most one per friend, and OpenSingleChat, the way every other window opens one.
//
// The chat windows work with the objects SetChatEnv hands them (the chat handlers, the registries, the store, the
// own record, the main window); the program calls it once after creating them.
#pragma once

#include "ChatIMData.h"
#include "zavChatHtml.h"
#include "zavScreenShot.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTextBrowser;
class QTimer;
class TChatHandlers;
class TContactHandlers;
class TdatChatIM;
class TFileNotices;
class THistory;
class TUserFriendManage;
class TUserGroup;
class TUserManage;
class TzavChatMngSingle;
class TzavWBView;
struct TUserRec;

struct TChatEnv {
  TChatHandlers* chat = nullptr;
  TContactHandlers* contacts = nullptr;  // optional: the friend card follows profile answers (1934)
  TUserManage* users = nullptr;
  TUserFriendManage* friends = nullptr;
  TUserGroup* groups = nullptr;  // optional: the history window names the friend groups
  TdatChatIM* store = nullptr;
  const TUserRec* own = nullptr;
  QWidget* mainWindow = nullptr;
  QString programFolder;                         // ends with "/"
  std::function<void(TUserNo)> requestUserInfo;  // CmdGetUserInfo for a user
  std::function<void(TUserNo)> showUserInfo;     // the user-information window, when the program has one
  // File transfers (optional): their notices go to the friend's window; an offer opens it.
  TFileNotices* files = nullptr;
  QString receiveFolder;                   // proposed by the save dialog
  std::function<void(TUserNo)> alertTray;  // the tray blinks as for a message from the user
  // The dialogs of the transfers (unset: the standard ones): a file to send, where to save, a yes/no question.
  std::function<QString(QWidget* parent)> askOpenPath;
  std::function<QString(QWidget* parent, const QString& proposed)> askSavePath;
  std::function<bool(QWidget* parent, const QString& text)> askYesNo;
  std::function<void(QWidget* parent, const QString& text)> showNotice;
  std::function<void(const QString& path)> openPath;  // the desktop's opener
  // Screenshots: where they are kept (sent ones by their tick, received ones by their sender; ends with "/"), and
  // how the screen is captured.
  QString screensFolder;
  TScreenShotSource screenShot;
};

// Keeps the objects for every chat window and connects the chat handlers' arrivals to the open windows.
void SetChatEnv(TChatEnv env);
const TChatEnv& ChatEnv();

class TfrmChatSingle : public QWidget {
  Q_OBJECT

public:
  explicit TfrmChatSingle(QWidget* parent = nullptr);
  ~TfrmChatSingle() override;

  // False (and the window closes itself) when the user is not in the friend list.
  bool BindFriend(TUserNo userId);
  void ShowFriendInfo();
  void LoadUnreadMessages();
  // Sends and stores one message; shows the notice when it cannot go.
  void SendSingleChat(const QString& html, qint32 totalPrice);
  TUserNo FriendID() const { return friendId_; }
  const QString& FriendName() const { return friendName_; }
  TzavWBView* View() const { return zavWBView1; }
  TzavChatMngSingle* Input() const { return ChatMngSingle; }
  bool HistoryOpen() const { return history_ != nullptr; }
  THistory* History() const { return history_.get(); }
  QTextBrowser* HistoryBrowser() const { return brHistory; }
  QLabel* HistoryLabel() const { return lbHistoryPage; }

public slots:
  void btnSendClick();
  void btnHistoryClick();
  void HistoryMove(int which);  // 0 first, 1 previous, 2 next, 3 last
  // "发送文件": asks for a file and offers it to the friend.
  void SendFileClick();
  // "截屏": captures (a part of) the screen and offers it to the friend as a picture.
  void SendScreenShot();
  // A link command of the viewer ("TFAccept", "TFStop", "File://", ...).
  void LinkCommand(const QString& prefix, const QString& id);

protected:
  void showEvent(QShowEvent* event) override;
  // A closed window is freed later: it leaves the list at once, so nothing finds and shows it again meanwhile.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildTop();
  void BuildRight();
  void ShowHistoryPage(const QString& html);
  void CloseHistory();
  bool SignedIn() const;
  bool FriendOnline() const;
  void AcceptFile(const QString& key);
  void SavePicture(const QString& id);

  TUserNo friendId_;
  QString friendName_;
  bool firstShow_ = true;
  std::unique_ptr<THistory> history_;
  QWidget* pnlTop = nullptr;
  QLabel* imgFriendHead = nullptr;
  QLabel* lbFriendInfo = nullptr;
  QSplitter* splitter = nullptr;
  TzavWBView* zavWBView1 = nullptr;
  TzavChatMngSingle* ChatMngSingle = nullptr;
  QPushButton* btnHistory = nullptr;
  QPushButton* btnClose = nullptr;
  QPushButton* btnSend = nullptr;
  QPushButton* pnlSpack = nullptr;
  QStackedWidget* pnlRight = nullptr;
  QWidget* pnlInfo = nullptr;
  QWidget* pnlAV = nullptr;
  QWidget* ChatHistoryPanel = nullptr;
  QLabel* lbNick = nullptr;
  QLabel* lbSex = nullptr;
  QLabel* lbAge = nullptr;
  QLabel* lbPhone = nullptr;
  QLabel* lbEmail = nullptr;
  QLabel* lbNote = nullptr;
  QTextBrowser* brHistory = nullptr;
  QLabel* lbHistoryPage = nullptr;
  QPushButton* btnPage[4] = {};
  QTimer* LoadMessageTimer = nullptr;
  qint64 lastSendFile_ = -1'000'000;
};

// Shows the window for the friend, or creates, binds and shows one.  nullptr when the user is not a friend (the new
// window closed itself).
TfrmChatSingle* OpenSingleChat(TUserNo userId);
// Shows stored messages in a viewer in their order; an item without a full time shows its time of day today.
void ShowStoredMessages(TzavWBView* view, const TMessageItems& items, TUserNo own);
// The open window for the friend, or nullptr.
TfrmChatSingle* FindSingleChat(TUserNo userId);
// The first one-to-one window still open (the screen-capture hot key's), or nullptr.
TfrmChatSingle* FirstSingleChat();
