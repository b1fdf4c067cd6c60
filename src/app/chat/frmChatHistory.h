// The history window: a tree of friends, one conversation in pages, a search over one friend or all, the friend's
// details, and export, import and deletion of a conversation.  At most one exists when opened for a user.
#pragma once

#include "zavChatHtml.h"

#include <QMainWindow>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTextBrowser;
class QTreeWidget;
class QTreeWidgetItem;
class THistory;

class TfrmChatHistory : public QMainWindow {
  Q_OBJECT

public:
  explicit TfrmChatHistory(QWidget* parent = nullptr);
  ~TfrmChatHistory() override;

  static void ShowHtml(QTextBrowser* browser, const QString& html);
  void SelectUser(TUserNo user);
  void SearchClick();
  // "导出" and "导入" with a chosen file (the dialogs call these).
  bool ExportTo(const QString& fileName);
  bool ImportFrom(const QString& fileName);
  void DeleteClick();
  void RefreshClick();

  THistory& History() { return *history_; }
  QTextBrowser* Browser() const { return brChat; }
  QLabel* PageLabel() const { return lbPage; }
  QTreeWidget* Tree() const { return tvFriends; }
  QLineEdit* Keyword() const { return edKeyword; }
  QComboBox* Scope() const { return cbScope; }
  QTableWidget* Details() const { return grdInfo; }

private:
  void BuildTree();
  void NodeClicked(QTreeWidgetItem* item);
  void UpdatePager();
  void Move(int which);
  void FillDetails(TUserNo user);
  void Notice(const QString& text);

  std::unique_ptr<THistory> history_;
  TUserNo selected_;
  QString selectedName_;
  QTreeWidget* tvFriends = nullptr;
  QTreeWidgetItem* searchNode_ = nullptr;
  QComboBox* cbScope = nullptr;
  QLineEdit* edKeyword = nullptr;
  QTabWidget* tabs = nullptr;
  QTextBrowser* brChat = nullptr;
  QLabel* lbPage = nullptr;
  QPushButton* btnPage[4] = {};
  QTableWidget* grdInfo = nullptr;
};

// Shows the history window (creating it when none exists) with the user's node selected.
TfrmChatHistory* OpenChatHistory(TUserNo user);
