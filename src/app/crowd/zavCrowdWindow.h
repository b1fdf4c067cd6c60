// The crowd chat window, at most one per crowd, and OpenCrowdChat, the way every other window opens one.
//
// The window shows the crowd's conversation, its description and its members (owner and administrators marked,
// online members first).  Received messages wait unread in the store until the window's unread timer takes them.
#pragma once

#include "uCrowdChat.h"

#include <QPixmap>
#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TzavChatMngSingle;
class TzavWBView;

struct TCrowdEnv {
  TCrowdChat* crowdChat = nullptr;
  TCrowdManage* crowds = nullptr;
  // The 20-pixel head picture of a user (grey when not online); empty: no head is drawn.
  std::function<QPixmap(const TUserRec& user)> head;
  // Opens a temporary chat with a user who is not a friend.
  std::function<void(TUserNo user)> openTempChat;
};

// Keeps the objects for every crowd window and connects arrivals to the open windows.  Uses the chat windows'
// environment (own record, registries, program folder) too.
void SetCrowdEnv(TCrowdEnv env);

class TfrmCrowd : public QWidget {
  Q_OBJECT

public:
  explicit TfrmCrowd(QWidget* parent = nullptr);
  ~TfrmCrowd() override;

  // False (and the window closes itself) when the registry has no such crowd.
  bool BindCrowd(TCrowdNo crowd);
  TCrowdNo Crowd() const { return crowd_; }
  void LoadUnreadMessages();
  void SendCrowdChat(const QString& html, qint32 totalPrice);
  void btnSendClick();
  // Starts the unread timer (a message for this crowd was stored).
  void MessageArrived();

  TzavWBView* View() const { return view_; }
  TzavChatMngSingle* Input() const { return input_; }
  QTreeWidget* Members() const { return members_; }
  QPlainTextEdit* Description() const { return description_; }
  // The member numbers in tree order.
  std::vector<TUserNo> MemberOrder() const;

protected:
  void showEvent(QShowEvent* event) override;
  // A closed window is freed later: it leaves the list at once, so nothing finds and shows it again meanwhile.
  void closeEvent(QCloseEvent* event) override;

private:
  void FillMembers();
  void OpenMember(QTreeWidgetItem* item);
  TUserNo MemberOf(const QTreeWidgetItem* item) const;
  bool SignedIn() const;

  TCrowdNo crowd_;
  TzavWBView* view_ = nullptr;
  TzavChatMngSingle* input_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QPushButton* spack_ = nullptr;
  QWidget* right_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QTreeWidget* members_ = nullptr;
  QTimer* unreadTimer_ = nullptr;
};

TfrmCrowd* FindCrowdChat(TCrowdNo crowd);
// Shows the crowd's window, creating it when there is none; nullptr when the registry has no such crowd.
TfrmCrowd* OpenCrowdChat(TCrowdNo crowd);
