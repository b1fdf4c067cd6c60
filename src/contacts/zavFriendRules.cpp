/*
 * Window-free rules behind the friend-search, password, hot-key, auto-reply and profile dialogs:
 * each function takes box values or a server answer and returns a step, text, plan or record for
 * the window to act on. TSearchPages stores answers per page in pages_. served_ counts what the
 * server sent for each page, current_ is the page shown and requested_ the page last asked for;
 * kind_, set by Asked or Next, is the kind an answer must carry to be kept. Password plans build
 * MD5 hex digests for the commands and hold the plain new values until the server agrees. Stored
 * hot-key codes and key presses both pass through VirtualKeyOf and KeyName, so a code shows as the
 * same text its key press did.
 */
#include "zavFriendRules.h"

#include "uCrypt.h"
#include "uMD5.h"
#include "uPackBuffer.h"
#include "uUserManage_IM.h"

#include <Qt>

// ---- friend search ------------------------------------------------------------------------------------------------

TAddFriendStep AddFriendStep(const TSearchEntry* selected, TUserNo own, bool alreadyFriend)
{
  // Checks run in this order, so selecting oneself reports Self even when alreadyFriend is also
  // true.
  if (!selected)
    return TAddFriendStep::NothingSelected;
  if (selected->UserID == own)
    return TAddFriendStep::Self;
  if (alreadyFriend)
    return TAddFriendStep::AlreadyFriend;
  // ValidateMode 0 adds at once, 1 asks for validation, and any other value, e.g. 2, is a refusal.
  switch (selected->ValidateMode) {
  case 0: return TAddFriendStep::AddDirect;
  case 1: return TAddFriendStep::SendValidate;
  default: return TAddFriendStep::Refused;
  }
}

QString AddFriendStepText(TAddFriendStep step)
{
  switch (step) {
  case TAddFriendStep::NothingSelected: return QStringLiteral("请选择一个用户");
  case TAddFriendStep::Self: return QStringLiteral("您不能添加自己为好友");
  case TAddFriendStep::AlreadyFriend: return QStringLiteral("此用户你已经添加过,请不要重复添加");
  case TAddFriendStep::Refused: return QStringLiteral("对方拒绝任何人将他添加为好友");
  // The two steps that open a dialog have no hint, so they fall through to the empty string.
  case TAddFriendStep::AddDirect:
  case TAddFriendStep::SendValidate: break;
  }
  return {};
}

void TSearchPages::Reset()
{
  pages_.clear();
  served_.clear();
  current_ = 0;
  requested_ = 0;
}

void TSearchPages::Answer(const TAnsFindUser& answer, TUserNo own)
{
  if (answer.Kind != kind_)
    return;
  // operator[] creates the page even for an answer with no users, so Fetched becomes true for it
  // and Next will not ask for it again.
  QVector<TSearchEntry>& page = pages_[requested_];
  // served_ counts every entry received, the signed-in user included: an online page of 20 holding
  // the asker shows 19 but counts 20, so NextEnabled stays true.
  served_[requested_] += static_cast<int>(answer.Users.size());
  for (const TSearchEntry& e : answer.Users) {
    if (answer.Kind == TCmdFindUser::KindOnline && e.UserID == own)
      continue;
    // At most kPageSize * 4 = 80 entries are kept per page, even when several answers arrive for
    // the same requested page.
    if (page.size() >= kPageSize * 4)  // a page never grows without bound, whatever arrives
      break;
    page.append(e);
  }
}

const QVector<TSearchEntry>& TSearchPages::Page(int page) const
{
  static const QVector<TSearchEntry> none;
  const auto it = pages_.find(page);
  return it == pages_.end() ? none : it->second;
}

bool TSearchPages::NextEnabled() const
{
  const auto served = served_.find(current_);
  // True when the following page is already stored or the server sent at least 20 for the current
  // one; a page served fewer is taken as the last.
  return Fetched(current_ + 1) || (served != served_.end() && served->second >= kPageSize);
}

bool TSearchPages::Next()
{
  // current_ advances in every case; a page already stored is only shown, and false tells the
  // caller no request is needed.
  ++current_;
  if (Fetched(current_))
    return false;
  // The new request is for online users; setting kind_ here makes Answer drop any late answer of
  // an exact search.
  requested_ = current_;
  kind_ = TCmdFindUser::KindOnline;
  return true;
}

void TSearchPages::Previous()
{
  if (current_ > 0)
    --current_;
}

QString TSearchPages::PageLabel() const
{
  return QStringLiteral("当前第 %1 页").arg(current_ + 1);
}

// Searches the stored pages in page order and returns the first match; the pointer points into
// pages_ and may dangle after the next Answer or Reset.
const TSearchEntry* TSearchPages::Find(TUserNo user) const
{
  for (const auto& [number, entries] : pages_)
    for (const TSearchEntry& e : entries)
      if (e.UserID == user)
        return &e;
  return nullptr;
}

QString OnlineCountText(qint32 count)
{
  return QStringLiteral("当前在线人数: %1").arg(count);
}

int SearchDiamond(qint32 userMoney)
{
  // E.g. 2000000 and 4999999 give 1, 5000000 gives 2.
  if (userMoney >= 5000000)
    return 2;
  if (userMoney >= 2000000)
    return 1;
  return 0;
}

QString AddFriendText(const QString& nick, TUserNo user)
{
  return QStringLiteral("您将添加 ") + nick + u'(' + user.Key() + QStringLiteral(") ") + QStringLiteral("为好友");
}

// ---- passwords ------------------------------------------------------------------------------------------------

const QStringList& WeakPasswords()
{
  static const QStringList list = {QStringLiteral("111111"), QStringLiteral("222222"), QStringLiteral("333333"),
                                   QStringLiteral("444444"), QStringLiteral("555555"), QStringLiteral("666666"),
                                   QStringLiteral("777777"), QStringLiteral("888888"), QStringLiteral("999999"),
                                   QStringLiteral("123456"), QStringLiteral("654321"), QStringLiteral("123123"),
                                   QStringLiteral("112233")};
  return list;
}

QString PasswordRuleText(const QString& password)
{
  // Length is checked before the weak list, so "12345" is reported short, not weak; the list match
  // is on the exact string.
  if (password.size() < 6)
    return kPasswordShort;
  if (WeakPasswords().contains(password))
    return kPasswordWeak;
  return {};
}

namespace {

bool Filled(const QString& a, const QString& b, const QString& c)
{
  return !a.isEmpty() && !b.isEmpty() && !c.isEmpty();
}

}  // namespace

TPasswordPlan PlanPasswordChange(const TPasswordInput& in, const TUserRec& own)
{
  TPasswordPlan plan;
  // Every attempt empties the boxes of the part it looked at.
  if (Filled(in.oldPwd, in.newPwd, in.confirmPwd)) {
    // The login part runs only when all three of its boxes are non-empty, and its boxes are
    // emptied whatever the outcome.
    plan.clearLogin = true;
    // Only the new password is trimmed: the confirm check compares the untrimmed boxes, while the
    // rule and the digest use the trimmed value.
    const QString fresh = in.newPwd.trimmed();
    // The old login password is compared as plain text with UserPwd, the value typed at sign-in.
    if (in.oldPwd != own.UserPwd) {
      plan.tip = kWrongOldPassword;
    } else if (in.newPwd != in.confirmPwd) {
      plan.tip = kConfirmMismatch;
    } else if (const QString rule = PasswordRuleText(fresh); !rule.isEmpty()) {
      plan.tip = rule;
    } else {
      TCmdModifyPwd cmd;
      // Both passwords go to the server as MD5 hex digests of their UTF-8 bytes; the plain new
      // value waits in pendingPwd until the server agrees.
      cmd.OldPwd = MD5Hex(in.oldPwd.toUtf8());
      cmd.NewPwd = MD5Hex(fresh.toUtf8());
      plan.login = cmd;
      plan.pendingPwd = fresh;
    }
  }
  if (Filled(in.oldExPwd, in.newExPwd, in.confirmExPwd)) {
    plan.clearEx = true;
    const QString fresh = in.newExPwd.trimmed();
    // The digest of the typed old value is both compared and sent, so the server gets a digest
    // even when ExPwd holds the plain value.
    const QString typedDigest = MD5Hex(in.oldExPwd.toUtf8());
    // The received exchange password is the value itself, or after a change the digest the server keeps.
    const bool oldMatches =
        !own.ExPwd.isEmpty() && (in.oldExPwd == own.ExPwd || typedDigest.compare(own.ExPwd, Qt::CaseInsensitive) == 0);
    QString tip;
    // An empty received ExPwd never matches, whatever is typed; the digest comparison ignores
    // letter case.
    if (!oldMatches) {
      tip = kWrongOldPassword;
    } else if (in.newExPwd != in.confirmExPwd) {
      tip = kConfirmMismatch;
    } else if (const QString rule = PasswordRuleText(fresh); !rule.isEmpty()) {
      tip = rule;
    } else {
      TCmdModifyPwd cmd;
      cmd.OldExPwd = typedDigest;
      cmd.NewExPwd = MD5Hex(fresh.toUtf8());
      plan.ex = cmd;
      plan.pendingExPwd = fresh;
    }
    // A refusal from the login part wins: the exchange part's tip is shown only when the login
    // part left none.
    if (plan.tip.isEmpty())
      plan.tip = tip;
  }
  return plan;
}

// ---- hot keys -------------------------------------------------------------------------------------------------

int VirtualKeyOf(int qtKey)
{
  // Letters, digits and F keys are contiguous in both numberings, so an offset maps them:
  // Qt::Key_U gives 65 + 20 = 85.
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
    return 65 + (qtKey - Qt::Key_A);
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
    return 48 + (qtKey - Qt::Key_0);
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
    return 112 + (qtKey - Qt::Key_F1);
  switch (qtKey) {
  case Qt::Key_Shift: return 16;
  case Qt::Key_Control: return 17;
  case Qt::Key_Alt: return 18;
  case Qt::Key_Backspace: return 8;
  case Qt::Key_Tab: return 9;
  case Qt::Key_Return:
  case Qt::Key_Enter: return 13;
  case Qt::Key_Pause: return 19;
  case Qt::Key_Escape: return 27;
  case Qt::Key_Space: return 32;
  case Qt::Key_PageUp: return 33;
  case Qt::Key_PageDown: return 34;
  case Qt::Key_End: return 35;
  case Qt::Key_Home: return 36;
  case Qt::Key_Left: return 37;
  case Qt::Key_Up: return 38;
  case Qt::Key_Right: return 39;
  case Qt::Key_Down: return 40;
  case Qt::Key_Insert: return 45;
  case Qt::Key_Delete: return 46;
  // Any key not listed, punctuation for instance, gives 0.
  default: return 0;
  }
}

namespace {

QString KeyName(int vk)
{
  // Only letters and F1..F12 have names: 116 gives "F5", while digits, modifiers and editing keys
  // give an empty name.
  if (vk >= 65 && vk <= 90)
    return QString(QChar(vk));
  if (vk >= 112 && vk <= 123)
    return u'F' + QString::number(vk - 111);
  return {};
}

}  // namespace

QString HotKeyPressText(const THotKeyPress& press)
{
  QString text;
  if (press.ctrl)
    text += QStringLiteral("Ctrl + ");
  if (press.alt)
    text += QStringLiteral("Alt + ");
  if (press.shift)
    text += QStringLiteral("Shift + ");
  // A key without a name adds nothing, so pressing Ctrl alone yields "Ctrl + ".
  return text + KeyName(VirtualKeyOf(press.qtKey));
}

QString HotKeyPressCode(const THotKeyPress& press)
{
  QString code;
  if (press.ctrl)
    code += QStringLiteral("2+");
  if (press.alt)
    code += QStringLiteral("1+");
  if (press.shift)
    code += QStringLiteral("4+");
  // Modifier codes come in the fixed order Ctrl, Alt, Shift, as in HotKeyPressText: Ctrl+Alt+F5
  // gives "2+1+116".
  return code + QString::number(VirtualKeyOf(press.qtKey));
}

QString HotKeyCodeText(const QString& code)
{
  // Every part but the last must be a modifier code 2, 1 or 4, and the last is the key: "2+85"
  // gives "Ctrl + U". A non-number, a negative part or another modifier code gives an empty text.
  const QStringList parts = code.split(u'+');
  QString text;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    bool ok = false;
    const int value = parts[i].trimmed().toInt(&ok);
    if (!ok || value < 0)
      return {};
    if (i + 1 < parts.size()) {
      switch (value) {
      case 2: text += QStringLiteral("Ctrl + "); break;
      case 1: text += QStringLiteral("Alt + "); break;
      case 4: text += QStringLiteral("Shift + "); break;
      default: return {};
      }
    } else {
      text += KeyName(value);
    }
  }
  return text;
}

// ---- auto-reply texts -----------------------------------------------------------------------------------------

QString CutStateText(const QString& text)
{
  return CutToField(text, TStateTexts::kMaxBytes);
}

// configured_ is taken before the own texts are appended, so every index below it is a fixed
// configured text.
TStateTexts::TStateTexts(QStringList configured, QStringList own)
    : all_(std::move(configured)), configured_(static_cast<int>(all_.size()))
{
  all_ += own;
}

TStateTexts::TResult TStateTexts::Add(const QString& text)
{
  // The text is cut first, so duplicates are judged on the stored form, against configured and own
  // texts alike.
  const QString cut = CutStateText(text);
  if (cut.isEmpty())
    return TResult::Empty;
  if (all_.contains(cut))
    return TResult::Duplicate;
  all_.append(cut);
  return TResult::Done;
}

TStateTexts::TResult TStateTexts::Modify(int index, const QString& text)
{
  // A configured index or one out of range is reported as Empty.
  if (!Editable(index))
    return TResult::Empty;
  const QString cut = CutStateText(text);
  if (cut.isEmpty())
    return TResult::Empty;
  // A match at the same index is allowed, so saving an unchanged text succeeds.
  if (all_.contains(cut) && all_.indexOf(cut) != index)
    return TResult::Duplicate;
  all_[index] = cut;
  return TResult::Done;
}

int TStateTexts::Remove(int index)
{
  if (!Editable(index))
    return -1;
  all_.removeAt(index);
  // Returns the new last index, which is -1 when the list ends up empty.
  return static_cast<int>(all_.size()) - 1;
}

// ---- profile --------------------------------------------------------------------------------------------------

QString AgeOutOfRangeText()
{
  return QStringLiteral("年龄必须在%1到%2之间").arg(kProfileAge.Min).arg(kProfileAge.Max);
}

std::optional<TUserRec> ProfileFromInput(const TProfileInput& in, TUserNo own, QString* why)
{
  bool ok = false;
  // The age box is trimmed before parsing, so " 25 " is accepted; a non-integer stops here, before
  // the range check.
  const int age = in.age.trimmed().toInt(&ok);
  if (!ok) {
    if (why)
      *why = kAgeNotNumber;
    return std::nullopt;
  }
  if (!kProfileAge.Holds(age)) {
    if (why)
      *why = AgeOutOfRangeText();
    return std::nullopt;
  }
  const QString nick = CleanText(in.nick).trimmed();
  if (nick.isEmpty()) {
    if (why)
      *why = kNickEmpty;
    return std::nullopt;
  }
  TUserRec rec;
  rec.UserID = own;
  // Each text is cut to its field: 30 for the nickname and contact texts, 50 for country and
  // province, 250 for the note.
  rec.NickName = CutToField(nick, 30);
  rec.HeadID = in.headId;
  rec.Age = static_cast<qint16>(age);
  // Any sex index other than 1 is stored as 0.
  rec.Sex = in.sexIndex == 1 ? 1 : 0;
  rec.Country = CutToField(in.country, 50);
  rec.Province = CutToField(in.province, 50);
  rec.Phone = CutToField(in.phone, 30);
  rec.Mobile = CutToField(in.mobile, 30);
  rec.Email = CutToField(in.email, 30);
  rec.QQ = CutToField(in.qq, 30);
  rec.Note = CutToField(in.note, 250);
  // The validation mode is clamped to 0..2, so 5 is stored as 2 and -1 as 0.
  rec.ValidateMode = static_cast<qint16>(qBound(0, in.validateMode, 2));
  return ProfileForSave(rec);
}

void ApplySavedProfile(TUserRec& own, const TUserRec& saved)
{
  // What a profile answer carries is what a user-information answer does, except points and level, which the
  // profile save never touches.
  const qint16 level = own.UserLevel;
  const qint32 score = own.UserScore;
  ApplyUserInfo(own, saved);
  own.UserLevel = level;
  own.UserScore = score;
}
