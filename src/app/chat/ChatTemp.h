// The temporary chat window with a user who is not a friend (a stranger, a crowd member), at most one per user,
// and OpenTempChat.  It has no calls, files, screenshots or 3D and magic emoticons; "加为好友" opens the add-friend
// dialog for strangers.
#pragma once

#include "zavChatHtml.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class TzavChatMngSingle;
class TzavWBView;

// What the temporary chat windows need beyond the chat windows' environment.
struct TTempChatEnv {
  // The add-friend dialog for a user number and nickname; empty: "加为好友" only tells.
  std::function<void(TUserNo user, const QString& nickName)> addFriend;
  // The history window for a user; empty: "聊天记录" stays off.
  std::function<void(TUserNo user)> openHistory;
  // The 40-pixel head picture of a head number; empty: none is drawn.
  std::function<QPixmap(int headId)> head40;
};
void SetTempChatEnv(TTempChatEnv env);

class TfrmChatTemp : public QWidget {
  Q_OBJECT

public:
  explicit TfrmChatTemp(QWidget* parent = nullptr);
  ~TfrmChatTemp() override;

  // Binds the window to the user (who must be in the user registry); false (and the window closes) otherwise.
  bool BindTempChat(TUserNo user);
  TUserNo UserID() const { return user_; }
  void LoadUnreadMessages();
  void SendTempChat(const QString& html, qint32 totalPrice);
  void btnSendClick();
  void btnAddFriendClick();

  TzavWBView* View() const { return view_; }
  TzavChatMngSingle* Input() const { return input_; }
  QLabel* FriendInfo() const { return lbFriendInfo_; }

protected:
  void showEvent(QShowEvent* event) override;
  // A closed window is freed later: it leaves the list at once, so nothing finds and shows it again meanwhile.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  bool SignedIn() const;

  TUserNo user_;
  QString nick_;
  TzavWBView* view_ = nullptr;
  TzavChatMngSingle* input_ = nullptr;
  QLabel* lbFriendInfo_ = nullptr;
  QLabel* userHead_ = nullptr;
  QLabel* ownHead_ = nullptr;
  QPushButton* history_ = nullptr;
  QTimer* loadTimer_ = nullptr;
};

TfrmChatTemp* FindTempChat(TUserNo user);
// Shows the user's temporary chat window, creating it when there is none; nullptr when the user is unknown.
TfrmChatTemp* OpenTempChat(TUserNo user);
