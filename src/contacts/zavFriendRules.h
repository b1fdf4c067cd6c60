// The rules behind the friend dialogs and the personal settings, without windows: what "添加好友" does with a
// search result, the search window's pages, the password rule, the hot-key texts and codes, the auto-reply
// list and the profile a save sends.  The windows show what these return.
#pragma once

#include "uPackContacts.h"
#include "zavChatCommand.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <optional>

// --- friend search -----------------------------------------------------------------------------------------------

// What "添加好友" does with the selected result.
enum class TAddFriendStep {
  NothingSelected,  // "请选择一个用户"
  Self,             // "您不能添加自己为好友"
  AlreadyFriend,    // "此用户你已经添加过,请不要重复添加"
  AddDirect,        // the add-friend dialog
  SendValidate,     // the validation dialog
  Refused,          // "对方拒绝任何人将他添加为好友"
};
TAddFriendStep AddFriendStep(const TSearchEntry* selected, TUserNo own, bool alreadyFriend);
// The hint line of a step that ends in a refusal; empty for the steps that open a dialog.
QString AddFriendStepText(TAddFriendStep step);

// The pages of the search window.  Every answer is kept under the page that asked for it, so a page shows the
// entries the server gave for it, also when a page held fewer than 20 (the asker left out) or after an exact
// search.
class TSearchPages {
public:
  static constexpr int kPageSize = 20;

  // A new search: the pages are emptied and page 0 is asked for.
  void Reset();
  // The kind of search asked for last (10, 11 or 12); an answer of another kind is a late answer to an earlier
  // search and is dropped.
  void Asked(qint32 kind) { kind_ = kind; }
  int Current() const { return current_; }
  // The answer to the last request: the entries go to the page that asked (for online users without the
  // signed-in user).
  void Answer(const TAnsFindUser& answer, TUserNo own);
  const QVector<TSearchEntry>& Page(int page) const;
  const QVector<TSearchEntry>& Shown() const { return Page(current_); }
  bool Fetched(int page) const { return pages_.count(page) != 0; }
  // "下页": the next page; true when it must be asked from the server (online users, for that page number).
  bool Next();
  // "上页": the previous page (not below 0).
  void Previous();
  bool PreviousEnabled() const { return current_ > 0; }
  // "下页" is enabled when there is a next page: one fetched already, or the server filled the shown page (a page
  // short of kPageSize is its last).
  bool NextEnabled() const;
  // "当前第 N 页"
  QString PageLabel() const;
  int Requested() const { return requested_; }
  const TSearchEntry* Find(TUserNo user) const;

private:
  std::map<int, QVector<TSearchEntry>> pages_;
  std::map<int, int> served_;  // how many entries the server gave for each page, the signed-in user counted
  int current_ = 0;
  int requested_ = 0;
  qint32 kind_ = TCmdFindUser::KindOnline;
};

// The "当前在线人数: " line.
QString OnlineCountText(qint32 count);
// The diamond shown in the search list: 0 below 2000000, 1 up to 4999999, 2 from 5000000.
int SearchDiamond(qint32 userMoney);
// "您将添加 nick(number) 为好友"
QString AddFriendText(const QString& nick, TUserNo user);

// --- personal settings: passwords --------------------------------------------------------------------------------

// The password rule: empty when the new password is good, else "密码小于6位" or "密码过于简单".
QString PasswordRuleText(const QString& password);
// The fixed list of weak passwords.
const QStringList& WeakPasswords();

// One attempt of the "修改密码" page.  Each of the two parts runs only when its three boxes are filled.
struct TPasswordInput {
  QString oldPwd, newPwd, confirmPwd;
  QString oldExPwd, newExPwd, confirmExPwd;
};
struct TPasswordPlan {
  QString tip;                               // the message for the tip line; empty when nothing is refused
  std::optional<TCmdModifyPwd> login;        // the login-password change to send (digests; head left empty)
  std::optional<TCmdModifyPwd> ex;           // the exchange-password change to send
  QString pendingPwd, pendingExPwd;          // the new values to take when the server agrees
  bool clearLogin = false, clearEx = false;  // which boxes to empty
};
// own: the signed-in user's record (UserPwd as typed at sign-in, ExPwd as received).  The old exchange password
// typed must match the one received (as typed, or as the digest the server keeps after a change); the digest
// sent is that of the typed value.
TPasswordPlan PlanPasswordChange(const TPasswordInput& in, const TUserRec& own);

// --- personal settings: hot keys ---------------------------------------------------------------------------------

// A key press in the hot-key box: the Qt key and the held modifiers.
struct THotKeyPress {
  int qtKey = 0;
  bool ctrl = false, alt = false, shift = false;
};
// The Windows virtual-key number of a Qt key (letters 65..90, digits 48..57, F1..F12 112..123, the modifier keys
// 16..18 and the usual editing keys); 0 for a key without one.
int VirtualKeyOf(int qtKey);
// "Ctrl + Alt + F5": the held modifiers in that order, then the letter or the F key (other keys add nothing).
QString HotKeyPressText(const THotKeyPress& press);
// "2+1+116": the modifier codes Ctrl 2, Alt 1, Shift 4, each followed by "+", then the key's number.
QString HotKeyPressCode(const THotKeyPress& press);
// A stored code ("2+85") as the box shows it ("Ctrl + U"); empty when the code is not a key list.
QString HotKeyCodeText(const QString& code);
inline const QString kDefaultMsgHotKey = QStringLiteral("2+85");
inline const QString kDefaultScrHotKey = QStringLiteral("2+81");

// --- personal settings: auto-reply texts -------------------------------------------------------------------------

// A state text as stored: at most 15 bytes of GBK, cut before a character that would not fit whole.
QString CutStateText(const QString& text);
// The list of the "状态和回复" page: the configured texts first (fixed), then the user's own.
class TStateTexts {
public:
  static constexpr int kMaxBytes = 15;
  static inline const QString kDuplicate = QStringLiteral("已存在相同的状态信息！");

  TStateTexts(QStringList configured, QStringList own);
  const QStringList& All() const { return all_; }
  int ConfiguredCount() const { return configured_; }
  bool Editable(int index) const { return index >= configured_ && index < all_.size(); }
  // The outcome of "添加" / "修改": an empty optional after a refusal (duplicate, or nothing to store).
  enum class TResult { Done, Empty, Duplicate };
  TResult Add(const QString& text);
  TResult Modify(int index, const QString& text);
  // Removes an own text; returns the index to select (the last entry), -1 when nothing is left or nothing removed.
  int Remove(int index);
  QStringList OwnTexts() const { return all_.mid(configured_); }

private:
  QStringList all_;
  int configured_ = 0;
};

// --- personal settings: the profile --------------------------------------------------------------------------------

// The boxes of the pages "基本信息", "联系方式" and "身份验证".
struct TProfileInput {
  QString nick, age, note;
  qint16 headId = 0;
  int sexIndex = 0;  // 0 "男", 1 "女"
  QString country, province, phone, mobile, email, qq;
  int validateMode = 0;
};
// The record CmdModifyMyInfo carries, cut to the field lengths; an empty optional with the reason when the age is
// not a whole number or the nick name is empty.
std::optional<TUserRec> ProfileFromInput(const TProfileInput& in, TUserNo own, QString* why);
inline const QString kAgeNotNumber = QStringLiteral("年龄必须是整数");
// "年龄必须在0到120之间": the range every profile shares with the server.
QString AgeOutOfRangeText();
inline const QString kNickEmpty = QStringLiteral("用户昵称不能为空");

// AnsModifyMyInfo for the own number with result 0: nickname (tags removed, first line), head, sex, age, note, the
// six contact texts and the validation mode into the own record.
void ApplySavedProfile(TUserRec& own, const TUserRec& saved);

// The settings' own texts.
inline const QString kNotSignedIn = QStringLiteral("你没有登录,无法设置个人信息");
inline const QString kProfileSaved = QStringLiteral("你的资料已经被服务器接收");
inline const QString kPasswordChanged = QStringLiteral("密码修改成功");
inline const QString kWrongOldPassword = QStringLiteral("原始密码不正确");
inline const QString kConfirmMismatch = QStringLiteral("二次密码输入不正确");
inline const QString kPasswordShort = QStringLiteral("密码小于6位");
inline const QString kPasswordWeak = QStringLiteral("密码过于简单");
inline const QString kNoteLazy = QStringLiteral("此人很懒,没有任何说明");
