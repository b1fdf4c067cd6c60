// The friend dialogs: the search window, adding a friend, the validation request and its answer, the friend
// notices, the registration notice, a user's profile, the head picker and the friend picker.  Each is a thin
// window over TFriendHandlers (requests and answers) and the registries; every dialog frees itself when closed.
#pragma once

#include "UserGroup.h"
#include "uFriendHandlers.h"
#include "zavFriendRules.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class THeadImages;
class TContactHandlers;

// What the friend windows work with; the main window fills it once.
struct TFriendContext {
  TUserManage* users = nullptr;
  TUserFriendManage* friends = nullptr;
  TUserGroup* groups = nullptr;
  TUserRec* own = nullptr;
  TFriendHandlers* handlers = nullptr;
  TContactHandlers* contacts = nullptr;  // profile answers and friend-list changes; may be null
  std::function<qint32()> onlineCount;   // the number of users online from the last heartbeat answer
  const THeadImages* heads = nullptr;    // the head pictures
  QString exeDir;                        // the program folder, with a trailing "/"
  QWidget* owner = nullptr;              // the main window
};

// A short notice ("提示", the text and "确认"), not modal.
void ShowFriendNotice(const QString& text, QWidget* parent);

class TfrmAddFriend : public QDialog, public TAddFriendTarget {
  Q_OBJECT
public:
  TfrmAddFriend(const TFriendContext& ctx, TUserNo user, const QString& nick, QWidget* parent);
  ~TfrmAddFriend() override;
  TUserNo AddTarget() const override { return user_; }
  TGroupNo ChosenGroup() const override { return group_; }
  void AddFriendAnswered(bool added) override;

private:
  void btnOKClick();
  TFriendContext ctx_;
  TUserNo user_;
  TGroupNo group_ = DefaultGroupNo;
  QComboBox* cbGroup = nullptr;
  QPushButton* btnOK = nullptr;
  QLabel* lbHint = nullptr;
};

class TfrmSendValidate : public QDialog, public TSendValidateTarget {
  Q_OBJECT
public:
  TfrmSendValidate(const TFriendContext& ctx, TUserNo user, const QString& nick, QWidget* parent);
  ~TfrmSendValidate() override;
  TUserNo ValidateTarget() const override { return user_; }
  void ValidateSent() override;

private:
  void btnOKClick();
  TFriendContext ctx_;
  TUserNo user_;
  QLineEdit* edMessage = nullptr;
  QPushButton* btnOK = nullptr;
  QLabel* lbHint = nullptr;
};

class TfrmReceValidate : public QDialog {
  Q_OBJECT
public:
  TfrmReceValidate(const TFriendContext& ctx, TUserNo user, const QString& nick, const QString& message,
                   QWidget* parent);

private:
  void Answer(bool accept);
  TFriendContext ctx_;
  TUserNo user_;
};

// Kind 1: "N(nick) 把你加为好友", with "将对方加为好友" when that user is not a friend yet.
class TfrmAddFriendNotify : public QDialog {
  Q_OBJECT
public:
  TfrmAddFriendNotify(TUserNo user, const QString& nick, bool isFriend, std::function<void()> addBack, QWidget* parent);
  QCheckBox* AddBackBox() const { return cbAddBack; }

private:
  QCheckBox* cbAddBack = nullptr;
};

// Kind 4, a window of its own: "N(nick) 拒绝把你加为好友".
class TfrmRejectNotify : public QDialog {
  Q_OBJECT
public:
  TfrmRejectNotify(TUserNo user, const QString& nick);
};

// "注册通知": the new number, nick and password; "确定" hands number and password to the login panel.
class TfrmRegisterNotify : public QDialog {
  Q_OBJECT
public:
  TfrmRegisterNotify(TUserNo user, const QString& nick, const QString& password,
                     std::function<void(TUserNo, const QString&)> fillLogin, QWidget* parent);
};

// "查看资料": one user's profile, read-only; refreshed when that user's details arrive.
class TfrmUserInfo : public QDialog {
  Q_OBJECT
public:
  TfrmUserInfo(const TFriendContext& ctx, const TUserRec& rec, QWidget* parent);
  TUserNo User() const { return user_; }
  // Shows the record (a registered user's current values, or what a search entry told).
  void Fill(const TUserRec& rec);
  // The user's details arrived: shown again from the registry.
  void Refresh();

private:
  TFriendContext ctx_;
  TUserNo user_;
  QLabel* imgHead = nullptr;
  std::vector<QLineEdit*> fields_;
  QPlainTextEdit* mmNote = nullptr;
};

// "选择头像": the heads in pages of 6 rows × 10 columns; a click picks one and closes.
class TfrmSelectHead : public QWidget {
  Q_OBJECT
public:
  static constexpr int kRows = 6, kCols = 10, kCell = 41, kPerPage = kRows * kCols;
  TfrmSelectHead(const THeadImages& heads, QWidget* parent = nullptr);
  int Pages() const;
  int PageIndex() const { return page_; }
  void SetPage(int page);
  QString PageText() const;  // "%d/%d"
  // Opens at the point (moved left by its width when it would leave the screen).
  void Popup(const QPoint& at);

signals:
  void headChosen(int headId);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  int CellAt(const QPoint& pos) const;  // -1 outside the cells
  QRect CellRect(int cell) const;
  const THeadImages& heads_;
  int page_ = 0;
  int hover_ = -1;
  QLabel* lbPage = nullptr;
  QPushButton* btnPrev = nullptr;
  QPushButton* btnNext = nullptr;
};

// "选择好友": the friend groups with their friends, with check boxes; each click reports message 2124 to the
// window that opened it.
class TfrmSelectFriend : public QWidget {
  Q_OBJECT
public:
  TfrmSelectFriend(const TFriendContext& ctx, const THeadImages& heads, QObject* reportTo, QWidget* parent = nullptr);
  void Refill();
  QTreeWidget* Tree() const { return tree_; }

private:
  TFriendContext ctx_;
  const THeadImages& heads_;
  QPointer<QObject> reportTo_;
  QTreeWidget* tree_ = nullptr;
  bool filling_ = false;
};

class TfrmFindUser : public QDialog, public TFindUserTarget {
  Q_OBJECT
public:
  using TOpen = std::function<void(const TSearchEntry&)>;
  // openAdd / openValidate: the add-friend and validation dialogs; openProfile: a profile window from an entry.
  TfrmFindUser(const TFriendContext& ctx, const THeadImages& heads, TOpen openAdd, TOpen openValidate,
               TOpen openProfile, QWidget* parent);
  ~TfrmFindUser() override;
  void UsersFound(const TAnsFindUser& answer) override;
  void ShowOnlineCount();

  // Controls, for the tests and the driver.
  QRadioButton* rbOnline = nullptr;
  QRadioButton* rbExact = nullptr;
  QLineEdit* edNumber = nullptr;
  QLineEdit* edNick = nullptr;
  QPushButton* btnMain = nullptr;
  QPushButton* btnBack = nullptr;
  QPushButton* btnPrev = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnInfo = nullptr;
  QTreeWidget* lvResult = nullptr;
  QLabel* lbHint = nullptr;
  QLabel* lbPage = nullptr;
  QLabel* lbOnline = nullptr;
  const TSearchPages& Pages() const { return pages_; }

private:
  void btnMainClick();
  void Search();
  void AddSelected();
  void btnBackClick();
  void btnNextClick();
  void btnPrevClick();
  void ShowPage();
  void UpdateConditions();
  const TSearchEntry* Selected() const;

  TFriendContext ctx_;
  const THeadImages& heads_;
  TOpen openAdd_, openValidate_, openProfile_;
  TSearchPages pages_;
  bool searching_ = false;  // the main button reads "添加好友"
  QTabWidget* tabs_ = nullptr;
  QStackedWidget* stack_ = nullptr;
};
