// The crowd creation dialog and the crowd settings dialog.
//
// Both send their requests through TCrowdChat with their window handle; the contacts code updates the registry
// when the answer comes and posts the result to the window that asked (messages 1525 to 1530), and the friend
// picker posts 2124 for each pick.  The dialogs draw the registry as it is and decide nothing the rules in
// uCrowdChat.h do not say.
#pragma once

#include "uCrowdChat.h"
#include "uUserManage_IM.h"
#include "zavWindowMessageDefs.h"

#include <QDialog>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

// What the crowd dialogs work with; the program owns all of it.
struct TCrowdContext {
  TCrowdChat& chat;
  TCrowdManage& crowds;
  TUserManage& users;
  const TUserRec& own;
  TWindowHandles& handles;
  // Opens the friend picker beside the given window (picks arrive as message 2124); empty: "添加成员" stays off.
  std::function<void(QWidget* beside)> openFriendPicker;
  // A crowd's name or description changed (the main window redraws its crowd tree).
  std::function<void()> crowdsChanged;
  // Plain modal messages; tests replace it to read what the user is told.
  std::function<void(QWidget* parent, const QString& text)> message;
};

class TfrmCrowd_Create : public QDialog {
  Q_OBJECT

public:
  TfrmCrowd_Create(TCrowdContext& context, QWidget* parent = nullptr);

  // "下一步" on page one: refuses an empty name, else sends the request and waits.
  void Next();
  int Page() const;
  QLineEdit* NameEdit() const { return name_; }
  QPlainTextEdit* DescriptionEdit() const { return description_; }
  QPushButton* NextButton() const { return next_; }
  QPushButton* CancelButton() const { return cancel_; }
  QLabel* WaitNotice() const { return wait_; }
  QLabel* NewNumber() const { return newNumber_; }

protected:
  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;

private:
  TCrowdContext& ctx_;
  QStackedWidget* pages_ = nullptr;
  QLineEdit* name_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QLabel* wait_ = nullptr;
  QLabel* newNumber_ = nullptr;
  QLabel* newName_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QString sentName_;
};

class TfrmCrowd_Set : public QDialog {
  Q_OBJECT

public:
  // Closes itself at once when the registry has no crowd with that number.
  TfrmCrowd_Set(TCrowdContext& context, TCrowdNo crowd, QWidget* parent = nullptr);

  TCrowdNo Crowd() const { return crowd_; }
  bool Changed() const { return changed_; }
  // The rows in list order.
  std::vector<TUserNo> Rows() const;
  void SelectRow(TUserNo user);

  // The buttons of the dialog.
  void AddMember();
  void RemoveMember();
  void SetAdmin();
  void UnsetAdmin();
  void Ok();

  QLineEdit* NameEdit() const { return name_; }
  QPlainTextEdit* DescriptionEdit() const { return description_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* RemoveButton() const { return remove_; }
  QPushButton* SetAdminButton() const { return setAdmin_; }
  QPushButton* UnsetAdminButton() const { return unsetAdmin_; }

protected:
  bool event(QEvent* e) override;

private:
  TCrowd* CrowdRec() const;
  TUserNo Selected() const;
  void Fill();
  void AddRow(TUserNo user, bool added);
  void RemoveRow(TUserNo user);
  void Reorder();
  void UpdateButtons();
  void Tell(const QString& text);

  TCrowdContext& ctx_;
  TCrowdNo crowd_;
  QTabWidget* tabs_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* number_ = nullptr;
  QLineEdit* owner_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* addFriend_ = nullptr;
  QPushButton* setAdmin_ = nullptr;
  QPushButton* unsetAdmin_ = nullptr;
  bool changed_ = false;
  std::vector<TUserNo> addedHere_;
};

// The crowd role marks drawn before a member (owner: a gold crown, administrator: a blue star), 16 by 16.
QPixmap CrowdRoleMark(TCrowdRole role);
