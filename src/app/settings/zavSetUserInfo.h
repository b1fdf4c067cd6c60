// "个人设置": the own profile, who may add the user, the login and exchange passwords, the hot keys, the sounds
// and the auto-reply texts.  Created once at start-up and shown again on demand; its pages are built the first
// time it shows (or a page is asked for).  It does nothing until Attach gives it the own record and the handlers
// (the main window does so after creating them):
//
//   frmSetUserInfo->Attach({&OwnUser, friendHandlers, heads, [] { return signed in; }});
//   OpenSetUserInfo(frmSetUserInfo)       "个人设置", the own head picture (only while signed in)
//
// Hot keys, sounds and auto-reply texts are the user settings (UserConfig); profile and passwords go to the
// server, and the stored values change only when the server agrees.
#pragma once

#include "uFriendHandlers.h"
#include "zavFriendRules.h"

#include <QLineEdit>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QMediaPlayer;
class QAudioOutput;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class THeadImages;

// The key box of the hot-key page: a key press shows as "Ctrl + Alt + F5" and keeps the code "2+1+116".
class THotKeyEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit THotKeyEdit(QWidget* parent = nullptr);
  QString Code() const { return code_; }
  void SetCode(const QString& code);

signals:
  void keyChanged();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  QString code_;
};

struct TSettingsContext {
  TUserRec* own = nullptr;
  TFriendHandlers* handlers = nullptr;
  const THeadImages* heads = nullptr;
  std::function<bool()> signedIn;
};

class TfrmSetUserInfo : public QWidget, public TOwnProfileTarget {
  Q_OBJECT
public:
  enum TPage { PageBasic, PageContact, PageValidate, PagePassword, PageHotKey, PageSound, PageState, PageCount };

  explicit TfrmSetUserInfo(QWidget* parent = nullptr);
  ~TfrmSetUserInfo() override;
  void Attach(TSettingsContext ctx);

  void ShowPage(int page);
  int CurrentPage() const;
  // "确认" (close after saving) and "应用" (stay).
  void Save(bool closeAfter);

  void ProfileAnswered(bool saved) override;
  void PasswordAnswered(bool changed) override;

  // Builds the pages and the controls below (the first show does it; null until then).
  void EnsureBuilt();
  // Controls, for the tests and the driver.
  QListWidget* lstPages = nullptr;
  QLabel* lbTip = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnApply = nullptr;
  QLineEdit* edNick = nullptr;
  QLineEdit* edAge = nullptr;
  QComboBox* cbSex = nullptr;
  QPlainTextEdit* mmNote = nullptr;
  QLineEdit* edCountry = nullptr;
  QLineEdit* edProvince = nullptr;
  QLineEdit* edPhone = nullptr;
  QLineEdit* edMobile = nullptr;
  QLineEdit* edEmail = nullptr;
  QLineEdit* edQQ = nullptr;
  QRadioButton* rbValidate[3] = {};
  QLineEdit* edOldPwd = nullptr;
  QLineEdit* edNewPwd = nullptr;
  QLineEdit* edConfirmPwd = nullptr;
  QLineEdit* edOldExPwd = nullptr;
  QLineEdit* edNewExPwd = nullptr;
  QLineEdit* edConfirmExPwd = nullptr;
  QRadioButton* rbMsgDefault = nullptr;
  QRadioButton* rbMsgCustom = nullptr;
  THotKeyEdit* edMsgHot = nullptr;
  QCheckBox* cbSoundOn = nullptr;
  QComboBox* cbSoundType = nullptr;
  QLineEdit* edSoundFile = nullptr;
  QListWidget* lstStates = nullptr;
  QPushButton* btnStateEdit = nullptr;
  QPushButton* btnStateDelete = nullptr;
  int HeadID() const { return headId_; }
  void SetHeadID(int head);
  const TStateTexts& States() const { return states_; }
  bool Changed(int page) const { return changed_[page]; }

  // The state-text actions without their input dialog (the dialog hands its text to these).
  void AddState(const QString& text);
  void ModifyState(const QString& text);
  void DeleteState();

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  QWidget* BuildBasic();
  QWidget* BuildContact();
  QWidget* BuildValidate();
  QWidget* BuildPassword();
  QWidget* BuildHotKey();
  QWidget* BuildSound();
  QWidget* BuildState();
  void FillFromOwn();
  void FillPage(int page);
  void StoreLocal();
  void FillStateList(int select);
  void SetBusy(bool busy);
  void Finish(const QString& tip);

  TSettingsContext ctx_;
  QStackedWidget* pages_ = nullptr;
  QLabel* imgHead = nullptr;
  QLabel* lbUserID = nullptr;
  QLabel* lbScore = nullptr;
  QLabel* lbMoney = nullptr;
  int headId_ = 0;
  bool changed_[PageCount] = {};
  bool closeAfter_ = false;
  bool waiting_ = false;
  QString msgSound_, sysSound_;
  TStateTexts states_{{}, {}};
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
};

// Shows the settings window (brought to the front); nothing while signed out.
void OpenSetUserInfo(TfrmSetUserInfo* window);
