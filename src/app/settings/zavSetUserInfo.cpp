/*
 * Implements the personal settings window and its hot-key box. EnsureBuilt creates the seven pages
 * once; showing the window builds it, and the state, head, page and save methods call it before
 * touching controls. showEvent resets the tip, the buttons and the per-page changed_ flags and
 * fills the boxes from the signed-in user's record, while ShowPage lets FillPage refill the sound,
 * hot-key and state pages from UserConfig whenever they have not been edited. Save first writes
 * those pages locally through StoreLocal, then sends either a password plan or a profile through
 * the context's handlers; while an answer is awaited waiting_ holds OK and Apply disabled, and
 * ProfileAnswered or PasswordAnswered end the wait.
 */
#include "zavSetUserInfo.h"

#include "uCrypt.h"
#include "zavFriendDialogs.h"
#include "zavHeads.h"
#include "zavShell.h"

#include <QAudioOutput>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

// ---- hot-key box --------------------------------------------------------------------------------------------

THotKeyEdit::THotKeyEdit(QWidget* parent) : QLineEdit(parent)
{
  // Read-only stops typed text from going in, while keyPressEvent still receives every key.
  setReadOnly(true);  // the box shows keys, it takes no text
}

void THotKeyEdit::SetCode(const QString& code)
{
  code_ = code;
  setText(HotKeyCodeText(code));
}

void THotKeyEdit::keyPressEvent(QKeyEvent* event)
{
  THotKeyPress press;
  press.qtKey = event->key();
  press.ctrl = event->modifiers() & Qt::ControlModifier;
  press.alt = event->modifiers() & Qt::AltModifier;
  press.shift = event->modifiers() & Qt::ShiftModifier;
  // A key with no virtual-key code leaves the code, the text and the signal untouched.
  if (VirtualKeyOf(press.qtKey) == 0)
    return;
  // The stored code and the shown text come from the same press, so they cannot differ.
  code_ = HotKeyPressCode(press);
  setText(HotKeyPressText(press));
  emit keyChanged();
}

// ---- the window ---------------------------------------------------------------------------------------------

namespace {

QLineEdit* Field(QWidget* parent, int maxLength, const char* name)
{
  auto* edit = new QLineEdit(parent);
  edit->setMaxLength(maxLength);
  // The object name lets the field be found by name.
  edit->setObjectName(QLatin1String(name));
  return edit;
}

QLineEdit* PasswordField(QWidget* parent, const char* name)
{
  // Every password box is capped at 20 characters.
  QLineEdit* edit = Field(parent, 20, name);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

const QString kMsgDefaultText = QStringLiteral("默认热键  Ctrl + U");
const QString kScrDefaultText = QStringLiteral("默认热键  Ctrl + Q");

}  // namespace

TfrmSetUserInfo::TfrmSetUserInfo(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmSetUserInfo"));
  setWindowTitle(QStringLiteral("个人设置"));
  resize(560, 420);
}

void TfrmSetUserInfo::EnsureBuilt()
{
  // pages_ marks the window as built, so every call after the first returns here.
  if (pages_)
    return;
  auto* outer = new QVBoxLayout(this);
  auto* body = new QHBoxLayout;
  lstPages = new QListWidget(this);
  lstPages->setFixedWidth(110);
  // The order of these rows must match the Page indices: the list's current row goes straight to
  // ShowPage, and the stacked pages are added in the same order.
  lstPages->addItems({QStringLiteral("基本信息"), QStringLiteral("联系方式"), QStringLiteral("身份验证"),
                      QStringLiteral("修改密码"), QStringLiteral("热键设置"), QStringLiteral("声音设置"),
                      QStringLiteral("状态和回复")});
  body->addWidget(lstPages);
  pages_ = new QStackedWidget(this);
  pages_->addWidget(BuildBasic());
  pages_->addWidget(BuildContact());
  pages_->addWidget(BuildValidate());
  pages_->addWidget(BuildPassword());
  pages_->addWidget(BuildHotKey());
  pages_->addWidget(BuildSound());
  pages_->addWidget(BuildState());
  body->addWidget(pages_, 1);
  outer->addLayout(body, 1);
  lbTip = new QLabel(this);
  lbTip->setObjectName(QStringLiteral("lbTip"));
  lbTip->setTextFormat(Qt::PlainText);
  lbTip->setStyleSheet(QStringLiteral("color: rgb(13, 93, 179);"));
  outer->addWidget(lbTip);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new QPushButton(QStringLiteral("确认"), this);
  btnApply = new QPushButton(QStringLiteral("应用"), this);
  auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnApply);
  buttons->addWidget(btnCancel);
  outer->addLayout(buttons);
  connect(lstPages, &QListWidget::currentRowChanged, this, &TfrmSetUserInfo::ShowPage);
  // OK saves and then closes once the answer is in; Apply saves and keeps the window open.
  connect(btnOK, &QPushButton::clicked, this, [this] { Save(true); });
  connect(btnApply, &QPushButton::clicked, this, [this] { Save(false); });
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
}

TfrmSetUserInfo::~TfrmSetUserInfo()
{
  // The registration is cleared only while it still points at this window, so a window attached
  // later is not unhooked.
  if (ctx_.handlers && ctx_.handlers->OwnProfile() == this)
    ctx_.handlers->SetOwnProfile(nullptr);
}

void TfrmSetUserInfo::Attach(TSettingsContext ctx)
{
  ctx_ = std::move(ctx);
  if (ctx_.handlers)
    ctx_.handlers->SetOwnProfile(this);
}

QWidget* TfrmSetUserInfo::BuildBasic()
{
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  lbUserID = new QLabel(page);
  form->addRow(QStringLiteral("用户号码"), lbUserID);
  edNick = Field(page, 30, "edNick");
  form->addRow(QStringLiteral("用户昵称"), edNick);
  auto* headRow = new QHBoxLayout;
  imgHead = new QLabel(page);
  imgHead->setFixedSize(40, 40);
  auto* btnHead = new QPushButton(QStringLiteral("选择"), page);
  headRow->addWidget(imgHead);
  headRow->addWidget(btnHead);
  headRow->addStretch(1);
  form->addRow(QStringLiteral("头像"), headRow);
  lbScore = new QLabel(page);
  lbMoney = new QLabel(page);
  form->addRow(QStringLiteral("用户积分"), lbScore);
  form->addRow(QStringLiteral("虚拟币"), lbMoney);
  edAge = Field(page, 3, "edAge");
  form->addRow(QStringLiteral("年龄"), edAge);
  cbSex = new QComboBox(page);
  cbSex->addItems({QStringLiteral("男"), QStringLiteral("女")});
  form->addRow(QStringLiteral("性别"), cbSex);
  mmNote = new QPlainTextEdit(page);
  mmNote->setMaximumHeight(80);
  form->addRow(QStringLiteral("个人说明"), mmNote);
  connect(mmNote, &QPlainTextEdit::textChanged, this, [this] {
    // The note is capped at 250 characters; setPlainText fires textChanged again, but then the
    // size is 250 and nothing more happens, and the cursor is moved back to the end that
    // setPlainText lost.
    if (mmNote->toPlainText().size() > 250) {
      mmNote->setPlainText(mmNote->toPlainText().left(250));
      mmNote->moveCursor(QTextCursor::End);
    }
  });
  connect(btnHead, &QPushButton::clicked, this, [this] {
    if (!ctx_.heads)
      return;
    // Each click makes a new picker parented to this window; its choice goes to SetHeadID.
    auto* picker = new TfrmSelectHead(*ctx_.heads, this);
    connect(picker, &TfrmSelectHead::headChosen, this, &TfrmSetUserInfo::SetHeadID);
    picker->Popup(QCursor::pos());
  });
  return page;
}

QWidget* TfrmSetUserInfo::BuildContact()
{
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  edCountry = Field(page, 50, "edCountry");
  edProvince = Field(page, 50, "edProvince");
  edPhone = Field(page, 30, "edPhone");
  edMobile = Field(page, 30, "edMobile");
  edEmail = Field(page, 30, "edEmail");
  edQQ = Field(page, 30, "edQQ");
  form->addRow(QStringLiteral("国家"), edCountry);
  form->addRow(QStringLiteral("省份"), edProvince);
  form->addRow(QStringLiteral("电话"), edPhone);
  form->addRow(QStringLiteral("手机"), edMobile);
  form->addRow(QStringLiteral("Email"), edEmail);
  form->addRow(QStringLiteral("QQ"), edQQ);
  return page;
}

QWidget* TfrmSetUserInfo::BuildValidate()
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  const QString captions[3] = {QStringLiteral("允许任何人把我加为好友"), QStringLiteral("需要身份认证才能把我加为好友"),
                               QStringLiteral("不允许任何人把我加为好友")};
  auto* group = new QButtonGroup(page);
  for (int i = 0; i < 3; ++i) {
    rbValidate[i] = new QRadioButton(captions[i], page);
    // The button ids 0..2 are the validate modes that Save reads back by position.
    group->addButton(rbValidate[i], i);
    layout->addWidget(rbValidate[i]);
  }
  layout->addStretch(1);
  return page;
}

QWidget* TfrmSetUserInfo::BuildPassword()
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* login = new QGroupBox(QStringLiteral("登录密码"), page);
  auto* lf = new QFormLayout(login);
  edOldPwd = PasswordField(login, "edOldPwd");
  edNewPwd = PasswordField(login, "edNewPwd");
  edConfirmPwd = PasswordField(login, "edConfirmPwd");
  lf->addRow(QStringLiteral("旧密码"), edOldPwd);
  lf->addRow(QStringLiteral("新密码"), edNewPwd);
  lf->addRow(QStringLiteral("密码确认"), edConfirmPwd);
  layout->addWidget(login);
  auto* ex = new QGroupBox(QStringLiteral("兑换密码"), page);
  auto* ef = new QFormLayout(ex);
  edOldExPwd = PasswordField(ex, "edOldExPwd");
  edNewExPwd = PasswordField(ex, "edNewExPwd");
  edConfirmExPwd = PasswordField(ex, "edConfirmExPwd");
  ef->addRow(QStringLiteral("旧兑换密码"), edOldExPwd);
  ef->addRow(QStringLiteral("新密码"), edNewExPwd);
  ef->addRow(QStringLiteral("密码确认"), edConfirmExPwd);
  layout->addWidget(ex);
  layout->addStretch(1);
  return page;
}

QWidget* TfrmSetUserInfo::BuildHotKey()
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* msg = new QGroupBox(QStringLiteral("提取消息"), page);
  auto* ml = new QVBoxLayout(msg);
  rbMsgDefault = new QRadioButton(kMsgDefaultText, msg);
  rbMsgCustom = new QRadioButton(QStringLiteral("使用热键"), msg);
  edMsgHot = new THotKeyEdit(msg);
  edMsgHot->setObjectName(QStringLiteral("edMsgHot"));
  ml->addWidget(rbMsgDefault);
  auto* row = new QHBoxLayout;
  row->addWidget(rbMsgCustom);
  row->addWidget(edMsgHot, 1);
  ml->addLayout(row);
  layout->addWidget(msg);
  // The screen-capture key keeps its default; its group stays hidden.
  auto* scr = new QGroupBox(QStringLiteral("屏幕截图"), page);
  auto* sl = new QVBoxLayout(scr);
  // This radio is kept in no member and nothing reads it.
  sl->addWidget(new QRadioButton(kScrDefaultText, scr));
  scr->hide();
  layout->addWidget(scr);
  layout->addStretch(1);
  connect(rbMsgDefault, &QRadioButton::toggled, this, [this](bool on) {
    edMsgHot->setEnabled(!on);
    // Choosing the default puts the default code in the box and disables it; toggled fires on both
    // turning on and off, so either choice marks the page as changed.
    if (on)
      edMsgHot->SetCode(kDefaultMsgHotKey);
    changed_[PageHotKey] = true;
  });
  connect(edMsgHot, &THotKeyEdit::keyChanged, this, [this] { changed_[PageHotKey] = true; });
  return page;
}

QWidget* TfrmSetUserInfo::BuildSound()
{
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  cbSoundOn = new QCheckBox(QStringLiteral("开启声音"), page);
  form->addRow(cbSoundOn);
  cbSoundType = new QComboBox(page);
  cbSoundType->addItems({QStringLiteral("好友消息"), QStringLiteral("系统消息")});
  form->addRow(QStringLiteral("声音类型"), cbSoundType);
  edSoundFile = new QLineEdit(page);
  edSoundFile->setReadOnly(true);
  form->addRow(QStringLiteral("声音文件"), edSoundFile);
  auto* row = new QHBoxLayout;
  auto* btnListen = new QPushButton(QStringLiteral("试听"), page);
  auto* btnBrowse = new QPushButton(QStringLiteral("浏览"), page);
  row->addStretch(1);
  row->addWidget(btnListen);
  row->addWidget(btnBrowse);
  form->addRow(row);
  connect(cbSoundOn, &QCheckBox::toggled, this, [this] { changed_[PageSound] = true; });
  // Index 0 shows the message sound and 1 the system sound, both kept in members, so switching
  // loses neither.
  connect(cbSoundType, &QComboBox::currentIndexChanged, this,
          [this](int type) { edSoundFile->setText(type == 0 ? msgSound_ : sysSound_); });
  connect(btnListen, &QPushButton::clicked, this, [this] {
    if (!player_) {
      // The media back end starts with the first "试听", not with the window.
      player_ = new QMediaPlayer(this);
      audio_ = new QAudioOutput(this);
      player_->setAudioOutput(audio_);
    }
    // Stopping first makes a second "试听" start the sound from the beginning.
    player_->stop();
    player_->setSource(QUrl::fromLocalFile(edSoundFile->text()));
    player_->play();
  });
  connect(btnBrowse, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("选择声音文件"), QString(),
        QStringLiteral("Wave文件 (*.wav);;MP3文件 (*.mp3);;MIDI文件 (*.mid);;所有可支持文件 (*.wav *.mp3 *.mid)"));
    if (file.isEmpty())
      return;
    (cbSoundType->currentIndex() == 0 ? msgSound_ : sysSound_) = file;
    edSoundFile->setText(file);
    changed_[PageSound] = true;
  });
  return page;
}

QWidget* TfrmSetUserInfo::BuildState()
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(new QLabel(QStringLiteral("状态信息列表"), page));
  lstStates = new QListWidget(page);
  layout->addWidget(lstStates, 1);
  auto* row = new QHBoxLayout;
  auto* btnAdd = new QPushButton(QStringLiteral("添加"), page);
  btnStateEdit = new QPushButton(QStringLiteral("修改"), page);
  btnStateDelete = new QPushButton(QStringLiteral("删除"), page);
  row->addStretch(1);
  row->addWidget(btnAdd);
  row->addWidget(btnStateEdit);
  row->addWidget(btnStateDelete);
  layout->addLayout(row);
  connect(lstStates, &QListWidget::currentRowChanged, this, [this](int current) {
    // Edit and delete are enabled only for rows that states_ reports as editable, including the
    // row -1 given when nothing is selected.
    const bool editable = states_.Editable(current);
    btnStateEdit->setEnabled(editable);
    btnStateDelete->setEnabled(editable);
  });
  // ok turns false when the dialog is cancelled, and the callers then change nothing.
  const auto ask = [this](const QString& start, bool* ok) {
    return QInputDialog::getText(this, QStringLiteral("状态信息设置"),
                                 QStringLiteral("文字内容(超过15个字符会自动截断)"), QLineEdit::Normal, start, ok);
  };
  connect(btnAdd, &QPushButton::clicked, this, [this, ask] {
    bool ok = false;
    const QString text = ask({}, &ok);
    if (ok)
      AddState(text);
  });
  connect(btnStateEdit, &QPushButton::clicked, this, [this, ask] {
    if (!states_.Editable(lstStates->currentRow()))
      return;
    bool ok = false;
    // The row's current text is offered as the starting text.
    const QString text = ask(states_.All().at(lstStates->currentRow()), &ok);
    if (ok)
      ModifyState(text);
  });
  connect(btnStateDelete, &QPushButton::clicked, this, &TfrmSetUserInfo::DeleteState);
  return page;
}

void TfrmSetUserInfo::AddState(const QString& text)
{
  EnsureBuilt();
  const auto result = states_.Add(text);
  // A duplicate leaves the list as it was; results other than Done and Duplicate do nothing at
  // all.
  if (result == TStateTexts::TResult::Duplicate) {
    QMessageBox::information(this, QStringLiteral("提示"), TStateTexts::kDuplicate);
    return;
  }
  if (result == TStateTexts::TResult::Done) {
    changed_[PageState] = true;
    // The new text is last in the list, so the last row is selected.
    FillStateList(static_cast<int>(states_.All().size()) - 1);
  }
}

void TfrmSetUserInfo::ModifyState(const QString& text)
{
  EnsureBuilt();
  const int row = lstStates->currentRow();
  const auto result = states_.Modify(row, text);
  if (result == TStateTexts::TResult::Duplicate) {
    QMessageBox::information(this, QStringLiteral("提示"), TStateTexts::kDuplicate);
    return;
  }
  if (result == TStateTexts::TResult::Done) {
    changed_[PageState] = true;
    FillStateList(row);
  }
}

void TfrmSetUserInfo::DeleteState()
{
  EnsureBuilt();
  const int row = lstStates->currentRow();
  if (!states_.Editable(row))
    return;
  // Remove gives back the row to select afterwards.
  const int select = states_.Remove(row);
  changed_[PageState] = true;
  FillStateList(select);
}

void TfrmSetUserInfo::FillStateList(int select)
{
  lstStates->clear();
  lstStates->addItems(states_.All());
  // The list is rebuilt whole from states_, then the selection and buttons are set for the given
  // row.
  lstStates->setCurrentRow(select);
  const bool editable = states_.Editable(select);
  btnStateEdit->setEnabled(editable);
  btnStateDelete->setEnabled(editable);
}

void TfrmSetUserInfo::SetHeadID(int head)
{
  EnsureBuilt();
  headId_ = head;
  if (ctx_.heads)
    imgHead->setPixmap(ctx_.heads->Head(head));
}

// ---- showing and pages ----------------------------------------------------------------------------------------

void TfrmSetUserInfo::showEvent(QShowEvent* event)
{
  EnsureBuilt();
  QWidget::showEvent(event);
  // A show while an answer is awaited keeps the boxes, the tip and the disabled buttons as they
  // are.
  if (waiting_)
    return;
  lbTip->clear();
  btnOK->setEnabled(true);
  btnApply->setEnabled(true);
  // With every flag cleared, ShowPage below and each later page visit refill from the stored
  // settings.
  std::fill(std::begin(changed_), std::end(changed_), false);
  FillFromOwn();
  lstPages->setCurrentRow(PageBasic);
  // setCurrentRow only signals when the row changes, so ShowPage is also called directly for a
  // list already on row 0.
  ShowPage(PageBasic);
}

void TfrmSetUserInfo::closeEvent(QCloseEvent* event)
{
  if (player_)
    player_->stop();  // "close test"
  QWidget::closeEvent(event);
}

void TfrmSetUserInfo::FillFromOwn()
{
  if (!ctx_.own)
    return;
  const TUserRec& own = *ctx_.own;
  lbUserID->setText(own.UserID.Key());
  edNick->setText(CleanText(own.NickName));
  SetHeadID(own.HeadID);
  lbScore->setText(QString::number(own.UserScore));
  lbMoney->setText(QString::number(own.UserMoney));
  edAge->setText(QString::number(own.Age));
  // Sex 1 selects the second entry; any other value selects the first.
  cbSex->setCurrentIndex(own.Sex == 1 ? 1 : 0);
  mmNote->setPlainText(own.Note);
  edCountry->setText(own.Country);
  edProvince->setText(own.Province);
  edPhone->setText(own.Phone);
  edMobile->setText(own.Mobile);
  edEmail->setText(own.Email);
  edQQ->setText(own.QQ);
  // The mode is clamped to 0..2, so any stored value checks one of the three buttons.
  rbValidate[std::clamp<int>(own.ValidateMode, 0, 2)]->setChecked(true);
}

int TfrmSetUserInfo::CurrentPage() const
{
  // Before the window is built, the basic page counts as current.
  return pages_ ? pages_->currentIndex() : int(PageBasic);
}

void TfrmSetUserInfo::ShowPage(int page)
{
  // A row outside the pages, such as the -1 of a cleared list, is ignored.
  if (page < 0 || page >= PageCount)
    return;
  EnsureBuilt();
  if (lstPages->currentRow() != page)
    lstPages->setCurrentRow(page);
  // A tip speaks of the page it was given on ("原始密码不正确" of the password page): another page starts without
  // it.  A save on its way keeps its tip until the answer.
  if (pages_->currentIndex() != page && !waiting_)
    lbTip->clear();
  pages_->setCurrentIndex(page);
  // An edited page keeps its edits when revisited; an unedited one is filled again on each visit.
  if (!changed_[page])
    FillPage(page);
}

void TfrmSetUserInfo::FillPage(int page)
{
  // Without UserConfig the page keeps what it shows and its flag is left as it was.
  if (!UserConfig)
    return;
  switch (page) {
  case PageHotKey: {
    // The stored key list is joined with '+' into one code.
    const QString code = TUserConfig::KeyListText(UserConfig->MsgHot, u'+');
    (UserConfig->MsgHotType ? rbMsgDefault : rbMsgCustom)->setChecked(true);
    edMsgHot->SetCode(code);
    edMsgHot->setEnabled(!UserConfig->MsgHotType);
    break;
  }
  case PageSound:
    msgSound_ = UserConfig->MsgSound;
    sysSound_ = UserConfig->SysSound;
    cbSoundOn->setChecked(UserConfig->SoundOn);
    cbSoundType->setCurrentIndex(0);
    edSoundFile->setText(msgSound_);
    break;
  case PageState:
    // The state texts are built from the chat configuration's list, or an empty one without
    // ChatCFG, together with the user's own list.
    states_ = TStateTexts(ChatCFG ? ChatCFG->StateMessages : QStringList(), UserConfig->StateMessages);
    FillStateList(-1);
    break;
  // Other pages are not filled here and keep their flags.
  default: return;
  }
  // Setting the controls above fires their toggled handlers, which mark the page as changed; this
  // reset undoes that.
  changed_[page] = false;  // filling is no edit
}

// ---- saving ---------------------------------------------------------------------------------------------------

void TfrmSetUserInfo::StoreLocal()
{
  if (!UserConfig)
    return;
  bool any = false;
  // Only edited pages are written, and SaveSettings runs once at the end if any were.
  if (changed_[PageSound]) {
    UserConfig->SoundOn = cbSoundOn->isChecked();
    UserConfig->MsgSound = msgSound_;
    UserConfig->SysSound = sysSound_;
    changed_[PageSound] = false;
    any = true;
  }
  if (changed_[PageHotKey]) {
    UserConfig->MsgHotType = rbMsgDefault->isChecked();
    const QString code = UserConfig->MsgHotType ? kDefaultMsgHotKey : edMsgHot->Code();
    // An empty code, or one that SetMsgHot turns down, leaves the registered key alone; the flag
    // is cleared either way.
    if (!code.isEmpty() && UserConfig->SetMsgHot(code)) {
      // The changed key replaces the registered one.
      if (UserConfig->HotKeys)
        UserConfig->HotKeys->UnregisterHotKey(TUserConfig::kMsgHotKeyId);
      UserConfig->RegisterMsgHotKey();
    }
    changed_[PageHotKey] = false;
    any = true;
  }
  if (changed_[PageState]) {
    UserConfig->StateMessages = states_.OwnTexts();
    changed_[PageState] = false;
    any = true;
  }
  if (any)
    UserConfig->SaveSettings();
}

void TfrmSetUserInfo::SetBusy(bool busy)
{
  waiting_ = busy;
  btnOK->setEnabled(!busy);
  btnApply->setEnabled(!busy);
}

void TfrmSetUserInfo::Save(bool closeAfter)
{
  EnsureBuilt();
  // Signed in needs the callback to exist and return true, plus the user's record and the
  // handlers.
  const bool signedIn = ctx_.signedIn && ctx_.signedIn() && ctx_.own && ctx_.handlers;
  if (!signedIn) {
    // When not signed in, nothing is stored: OK just closes and Apply shows the tip.
    if (closeAfter)
      close();
    else
      lbTip->setText(kNotSignedIn);
    return;
  }
  // Local settings are written before any server work, even if the profile later fails its check.
  StoreLocal();
  closeAfter_ = closeAfter;
  // On the password page only the password plan is sent; the profile boxes are not sent.
  if (CurrentPage() == PagePassword) {
    TPasswordInput in{edOldPwd->text(),   edNewPwd->text(),   edConfirmPwd->text(),
                      edOldExPwd->text(), edNewExPwd->text(), edConfirmExPwd->text()};
    const TPasswordPlan plan = PlanPasswordChange(in, *ctx_.own);
    // All six boxes are emptied whatever the plan turns out to be.
    for (QLineEdit* e : {edOldPwd, edNewPwd, edConfirmPwd})
      e->clear();
    for (QLineEdit* e : {edOldExPwd, edNewExPwd, edConfirmExPwd})
      e->clear();
    lbTip->setText(plan.tip);
    // The window waits only when something was sent; otherwise OK closes only when the plan
    // brought no tip, and an Apply or a tip leaves the window showing it.
    if (ctx_.handlers->SendPasswordPlan(plan))
      SetBusy(true);
    else if (plan.tip.isEmpty() && closeAfter)
      close();
    return;
  }
  TProfileInput in;
  in.nick = edNick->text();
  in.age = edAge->text();
  in.note = mmNote->toPlainText();
  in.headId = static_cast<qint16>(headId_);
  in.sexIndex = cbSex->currentIndex();
  in.country = edCountry->text();
  in.province = edProvince->text();
  in.phone = edPhone->text();
  in.mobile = edMobile->text();
  in.email = edEmail->text();
  in.qq = edQQ->text();
  // The last checked button wins; with none checked, validateMode keeps its TProfileInput default.
  for (int i = 0; i < 3; ++i)
    if (rbValidate[i]->isChecked())
      in.validateMode = i;
  QString why;
  const auto profile = ProfileFromInput(in, ctx_.own->UserID, &why);
  // A profile that fails the check shows the reason, sends nothing and starts no wait.
  if (!profile) {
    lbTip->setText(why);
    return;
  }
  ctx_.handlers->SendProfile(*profile);
  SetBusy(true);
}

void TfrmSetUserInfo::Finish(const QString& tip)
{
  SetBusy(false);
  lbTip->setText(tip);
  // closeAfter_ is the choice made by the Save that started this wait.
  if (closeAfter_)
    close();
}

void TfrmSetUserInfo::ProfileAnswered(bool saved)
{
  // An answer that arrives while no save is awaited is ignored.
  if (!waiting_)
    return;
  if (saved) {
    Finish(kProfileSaved);
    return;
  }
  // The stored profile stays as it was; the user may correct the boxes and try again.
  SetBusy(false);
  lbTip->setText(QStringLiteral("服务器没有接收你的资料"));
}

void TfrmSetUserInfo::PasswordAnswered(bool changed)
{
  if (!waiting_)
    return;
  // While the handlers report another change still pending, a failure is only noted in the tip,
  // and the final answer below reads it there.
  if (ctx_.handlers && ctx_.handlers->PasswordPending()) {
    if (!changed)
      lbTip->setText(QStringLiteral("密码修改失败"));
    return;  // the other change is still on its way
  }
  // Success counts only if no earlier answer left the failure tip.
  if (changed && lbTip->text() != QStringLiteral("密码修改失败")) {
    Finish(kPasswordChanged);
    return;
  }
  SetBusy(false);
  lbTip->setText(QStringLiteral("密码修改失败"));
}

void OpenSetUserInfo(TfrmSetUserInfo* window)
{
  if (!window)
    return;
  // Raising and activating bring a window that is already open to the front.
  window->show();
  window->raise();
  window->activateWindow();
}
