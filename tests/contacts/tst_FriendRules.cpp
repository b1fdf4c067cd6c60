// The rules of the friend dialogs and the personal settings: add-friend steps, search pages, the password change,
// hot-key texts and codes, state texts and the profile a save sends.
#include "uMD5.h"
#include "uPackBuffer.h"
#include "zavFriendRules.h"

#include <Qt>

#include <gtest/gtest.h>

namespace {

// Builds a search result for one number, with nick "u<number>" and the given validation mode.
TSearchEntry Entry(qint32 number, qint16 mode = 0)
{
  TSearchEntry e;
  e.UserID = TUserNo(number);
  e.NickName = QStringLiteral("u%1").arg(number);
  e.ValidateMode = mode;
  return e;
}

// Builds a find-user answer of the given kind with one entry per number, in the order given.
TAnsFindUser Answer(qint32 kind, std::initializer_list<qint32> numbers)
{
  TAnsFindUser a;
  a.Kind = kind;
  for (qint32 n : numbers)
    a.Users.append(Entry(n));
  return a;
}

TEST(AddFriendStep, FollowsSelectionOwnNumberFriendshipAndMode)
{
  const TUserNo own(10001);
  // Modes 0, 1 and 2 stand for the three answers a non-friend can give: AddDirect, SendValidate
  // and Refused.
  const TSearchEntry self = Entry(10001), open = Entry(2, 0), needs = Entry(3, 1), nobody = Entry(4, 2);
  struct Case {
    const TSearchEntry* entry;
    bool isFriend;
    TAddFriendStep step;
    const char* text;
  };
  // Friendship is checked before the mode: the entry with mode 2 that is already a friend yields
  // AlreadyFriend, not Refused. Empty texts belong to the two steps that go on to send something.
  const Case cases[] = {
      {nullptr, false, TAddFriendStep::NothingSelected, "请选择一个用户"},
      {&self, false, TAddFriendStep::Self, "您不能添加自己为好友"},
      {&open, true, TAddFriendStep::AlreadyFriend, "此用户你已经添加过,请不要重复添加"},
      {&nobody, true, TAddFriendStep::AlreadyFriend, "此用户你已经添加过,请不要重复添加"},
      {&open, false, TAddFriendStep::AddDirect, ""},
      {&needs, false, TAddFriendStep::SendValidate, ""},
      {&nobody, false, TAddFriendStep::Refused, "对方拒绝任何人将他添加为好友"},
  };
  for (const Case& c : cases) {
    const TAddFriendStep step = AddFriendStep(c.entry, own, c.isFriend);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(AddFriendStepText(step), QString::fromUtf8(c.text));
  }
}

TEST(SearchPages, OnlineSearchLeavesOutTheSignedInUserButExactSearchKeepsIt)
{
  TSearchPages pages;
  pages.Reset();
  // An online answer is taken right after Reset without an Asked call. From {5, 10001, 6} the
  // signed-in 10001 is left out, which leaves 6 at index 1.
  pages.Answer(Answer(TCmdFindUser::KindOnline, {5, 10001, 6}), TUserNo(10001));
  ASSERT_EQ(pages.Shown().size(), 2);
  EXPECT_EQ(pages.Shown()[1].UserID, TUserNo(6));
  pages.Reset();
  pages.Asked(TCmdFindUser::KindByNumber);
  // An exact number search that finds the signed-in user keeps it, so one entry is shown.
  pages.Answer(Answer(TCmdFindUser::KindByNumber, {10001}), TUserNo(10001));
  EXPECT_EQ(pages.Shown().size(), 1);
}

TEST(SearchPages, EachPageShowsWhatTheServerGaveForIt)
{
  // Page 0 held 19 entries once the asker was left out: page 1 must still show the server's page 1.
  TSearchPages pages;
  pages.Reset();
  TAnsFindUser first;
  first.Kind = TCmdFindUser::KindOnline;
  // Twenty server entries with 10001 at position 7 leave 19 shown. The label counts from 1 for
  // page index 0, and Previous is off on the first page.
  for (qint32 i = 0; i < 20; ++i)
    first.Users.append(Entry(i == 7 ? 10001 : 100 + i));
  pages.Answer(first, TUserNo(10001));
  EXPECT_EQ(pages.Shown().size(), 19);
  EXPECT_EQ(pages.PageLabel(), QStringLiteral("当前第 1 页"));
  EXPECT_FALSE(pages.PreviousEnabled());
  // Next returns true when the page has not been fetched yet, and Requested() names the page index
  // to ask for.
  ASSERT_TRUE(pages.Next());  // not fetched: asked from the server
  EXPECT_EQ(pages.Requested(), 1);
  pages.Answer(Answer(TCmdFindUser::KindOnline, {200, 201}), TUserNo(10001));
  ASSERT_EQ(pages.Shown().size(), 2);
  EXPECT_EQ(pages.Shown()[0].UserID, TUserNo(200));
  EXPECT_TRUE(pages.PreviousEnabled());
  // Previous shows the kept page 0 again with its 19 entries, without a new request.
  pages.Previous();
  EXPECT_EQ(pages.Shown().size(), 19);
  EXPECT_FALSE(pages.Next());  // page 1 is kept: shown without asking again
  EXPECT_EQ(pages.Shown()[0].UserID, TUserNo(200));
  ASSERT_TRUE(pages.Next());
  // An empty answer for page 2 marks the end of the results, so Next is disabled.
  pages.Answer(Answer(TCmdFindUser::KindOnline, {}), TUserNo(10001));
  EXPECT_FALSE(pages.NextEnabled());  // an empty page is the end
}

// "下页" only where a next page exists: one result of an exact search, or a short online page, is the last page.
TEST(SearchPages, NextIsEnabledOnlyWhenTheServerFilledThePage)
{
  // Each row decides from what the server sent whether another page may exist.
  struct Case {
    const char* name;
    qint32 kind;
    int entries;
    bool withOwn;  // the signed-in user among them (left out of the shown page)
    bool next;
  };
  const Case cases[] = {
      {"one exact result", TCmdFindUser::KindByNumber, 1, false, false},
      {"nothing found", TCmdFindUser::KindByNick, 0, false, false},
      {"a few by nick", TCmdFindUser::KindByNick, 7, false, false},
      {"a short online page", TCmdFindUser::KindOnline, 19, false, false},
      {"a full online page", TCmdFindUser::KindOnline, 20, false, true},
      {"a full page with oneself", TCmdFindUser::KindOnline, 20, true, true},
  };
  // A fresh TSearchPages per row keeps the rows independent. Only online answers with 20 entries
  // enable Next, and the row with oneself does too, even though it shows 19, so the server's count
  // decides rather than the shown count.
  for (const Case& c : cases) {
    TSearchPages pages;
    pages.Reset();
    pages.Asked(c.kind);
    TAnsFindUser answer = Answer(c.kind, {});
    for (int i = 0; i < c.entries; ++i)
      answer.Users.append(Entry(c.withOwn && i == 3 ? 10001 : 500 + i));
    pages.Answer(answer, TUserNo(10001));
    EXPECT_EQ(pages.NextEnabled(), c.next) << c.name;
  }
}

TEST(SearchPages, NextAfterAnExactSearchAsksForOnlineUsersOfThatPage)
{
  // A nick search with one result still allows Next, which switches to asking page 1 (Current and
  // Requested both 1).
  TSearchPages pages;
  pages.Reset();
  pages.Asked(TCmdFindUser::KindByNick);
  pages.Answer(Answer(TCmdFindUser::KindByNick, {3}), TUserNo(1));
  EXPECT_EQ(pages.Shown().size(), 1);
  ASSERT_TRUE(pages.Next());
  EXPECT_EQ(pages.Current(), 1);
  EXPECT_EQ(pages.Requested(), 1);
}

TEST(SearchPages, ALateAnswerToAnEarlierSearchIsDropped)
{
  TSearchPages pages;
  pages.Reset();
  // The search kind asked last decides which answers count. The by-number answer arrives while
  // online users are asked, so it is dropped, and the online answer that follows is shown.
  pages.Asked(TCmdFindUser::KindByNumber);
  pages.Reset();  // the user went back and asked for online users
  pages.Asked(TCmdFindUser::KindOnline);
  pages.Answer(Answer(TCmdFindUser::KindByNumber, {10001}), TUserNo(10001));
  EXPECT_TRUE(pages.Shown().isEmpty());
  pages.Answer(Answer(TCmdFindUser::KindOnline, {5}), TUserNo(10001));
  EXPECT_EQ(pages.Shown().size(), 1);
}

TEST(PasswordRule, ShortAndWeakPasswordsAreRefused)
{
  // The weak list holds 13 entries, and the rows below test members of it next to values outside
  // it.
  EXPECT_EQ(WeakPasswords().size(), 13);
  // Length is checked for every input including the empty one; "000000" and "abc123" have six
  // characters and are not in the weak list, so they pass with an empty tip.
  const std::pair<const char*, const char*> cases[] = {
      {"12345", "密码小于6位"},
      {"", "密码小于6位"},
      {"111111", "密码过于简单"},
      {"999999", "密码过于简单"},
      {"123456", "密码过于简单"},
      {"112233", "密码过于简单"},
      {"000000", ""},
      {"abc123", ""},
  };
  for (const auto& [password, message] : cases)
    EXPECT_EQ(PasswordRuleText(QString::fromUtf8(password)), QString::fromUtf8(message)) << password;
}

TEST(PasswordChange, TableOfLoginPasswordInputs)
{
  TUserRec own;
  // The kept login password is plain text, and the typed old password is compared against it.
  own.UserPwd = QStringLiteral("old-secret");
  struct Case {
    const char *oldPwd, *newPwd, *confirm, *tip;
    bool sends;
  };
  // Each refused row breaks one rule with a tip. The last row, with both new fields empty, gives
  // no tip and no command.
  const Case cases[] = {
      {"wrong", "abcdef12", "abcdef12", "原始密码不正确", false},
      {"old-secret", "abcdef12", "abcdef13", "二次密码输入不正确", false},
      {"old-secret", "abc", "abc", "密码小于6位", false},
      {"old-secret", "666666", "666666", "密码过于简单", false},
      {"old-secret", "abcdef12", "abcdef12", "", true},
      {"old-secret", "", "", "", false},  // not all three filled: the part does not run
  };
  for (const Case& c : cases) {
    TPasswordInput in;
    in.oldPwd = QString::fromUtf8(c.oldPwd);
    in.newPwd = QString::fromUtf8(c.newPwd);
    in.confirmPwd = QString::fromUtf8(c.confirm);
    // The plan carries the tip, an optional login command, an optional exchange command and the
    // plain new password to apply once the server agrees.
    const TPasswordPlan plan = PlanPasswordChange(in, own);
    EXPECT_EQ(plan.tip, QString::fromUtf8(c.tip)) << c.newPwd;
    EXPECT_EQ(plan.login.has_value(), c.sends) << c.newPwd;
    // No exchange fields were typed, so no exchange command is ever planned here.
    EXPECT_FALSE(plan.ex.has_value());
    if (plan.login) {
      EXPECT_EQ(plan.login->OldPwd, MD5Hex("old-secret"));
      EXPECT_EQ(plan.login->NewPwd, MD5Hex("abcdef12"));
      EXPECT_TRUE(plan.login->OldExPwd.isEmpty());
      EXPECT_TRUE(plan.login->NewExPwd.isEmpty());
      // The plain new password is kept in the plan so it can be applied when the server agrees.
      EXPECT_EQ(plan.pendingPwd, QStringLiteral("abcdef12"));
      // The wire form of a login-password change: length bytes 32, 0, 32, 0.
      const QByteArray packet = plan.login->Write();
      // The offsets step by 33 (26, 59, 92, 125): each field takes one length byte and a 32-byte
      // slot. The step after the field whose length byte is 0 is also 33, so an empty field still
      // fills its slot. The login digests sit at the first and third offsets.
      EXPECT_EQ(quint8(packet[26]), 32);
      EXPECT_EQ(quint8(packet[59]), 0);
      EXPECT_EQ(quint8(packet[92]), 32);
      EXPECT_EQ(quint8(packet[125]), 0);
    }
  }
}

TEST(PasswordChange, ExchangePasswordMustBeKnownAsTypedOrAsTheKeptDigest)
{
  TUserRec own;
  own.ExPwd = QStringLiteral("ex-secret");
  TPasswordInput in;
  // The typed old exchange password matches nothing, so the plan refuses with the
  // original-password tip, plans no exchange command and sets clearEx.
  in.oldExPwd = QStringLiteral("anything");
  in.newExPwd = in.confirmExPwd = QStringLiteral("newex789");
  TPasswordPlan plan = PlanPasswordChange(in, own);
  EXPECT_EQ(plan.tip, QStringLiteral("原始密码不正确"));
  EXPECT_FALSE(plan.ex);
  EXPECT_TRUE(plan.clearEx);

  // With the right old value, the command carries the digests of the typed old and new values and
  // leaves the login fields empty.
  in.oldExPwd = QStringLiteral("ex-secret");
  plan = PlanPasswordChange(in, own);
  ASSERT_TRUE(plan.ex);
  EXPECT_EQ(plan.ex->OldExPwd, MD5Hex("ex-secret"));
  EXPECT_EQ(plan.ex->NewExPwd, MD5Hex("newex789"));
  EXPECT_TRUE(plan.ex->OldPwd.isEmpty());

  // After a change the server hands out the digest it keeps; the plain value typed still proves it.
  own.ExPwd = MD5Hex("ex-secret").toUpper();
  // The kept value is now the upper-case digest of the typed value, and the plan still accepts the
  // plain typed value.
  plan = PlanPasswordChange(in, own);
  EXPECT_TRUE(plan.ex);
}

TEST(HotKeys, KeyPressesShowAndStoreAsTheSettingsDo)
{
  struct Case {
    // The press holds the key followed by the Ctrl, Alt and Shift flags, as the rows show: F5 with
    // the first two flags set reads "Ctrl + Alt + F5".
    THotKeyPress press;
    const char *text, *code;
  };
  // The code lists the modifier numbers Ctrl 2, Alt 1 and Shift 4, in the text's order, then the
  // key number, all joined by "+". Home and 7 still get a key number, but their text stops at the
  // modifiers.
  const Case cases[] = {
      {{Qt::Key_F5, true, true, false}, "Ctrl + Alt + F5", "2+1+116"},
      {{Qt::Key_U, true, false, false}, "Ctrl + U", "2+85"},
      {{Qt::Key_Q, true, false, true}, "Ctrl + Shift + Q", "2+4+81"},
      {{Qt::Key_F12, false, false, false}, "F12", "123"},
      {{Qt::Key_Home, false, true, false}, "Alt + ", "1+36"},  // other keys add nothing to the text
      {{Qt::Key_7, true, false, false}, "Ctrl + ", "2+55"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotKeyPressText(c.press), QString::fromUtf8(c.text));
    EXPECT_EQ(HotKeyPressCode(c.press), QString::fromUtf8(c.code));
  }
  // Decoding a stored code gives the same text as the press. An unknown modifier (9) or a key that
  // is not a number gives an empty text.
  EXPECT_EQ(HotKeyCodeText(QStringLiteral("2+85")), QStringLiteral("Ctrl + U"));
  EXPECT_EQ(HotKeyCodeText(QStringLiteral("2+1+116")), QStringLiteral("Ctrl + Alt + F5"));
  EXPECT_EQ(HotKeyCodeText(QStringLiteral("9+85")), QString());
  EXPECT_EQ(HotKeyCodeText(QStringLiteral("2+x")), QString());
}

TEST(StateTexts, CutAtFifteenBytesOnACharacterAndNoDuplicates)
{
  // 14 ASCII bytes then a two-byte character: the cut keeps the 14 bytes.
  EXPECT_EQ(CutStateText(QStringLiteral("abcdefghijklmn中")), QStringLiteral("abcdefghijklmn"));
  // Ten two-byte characters come to 20 bytes. Seven of them make 14 bytes, and an eighth would
  // make 16, which is over 15, so the cut keeps 14.
  EXPECT_EQ(GbkFromText(CutStateText(QStringLiteral("一二三四五六七八九十"))).size(), 14);
  // The first list holds configured texts, and the empty one still takes an index; the second list
  // holds own texts. Indexes run over the configured texts first, so 0 and 1 are configured and 2
  // is "吃饭".
  TStateTexts texts({QStringLiteral("忙碌"), QString()}, {QStringLiteral("吃饭")});
  EXPECT_FALSE(texts.Editable(0));
  EXPECT_FALSE(texts.Editable(1));
  EXPECT_TRUE(texts.Editable(2));
  // Duplicates are checked against configured texts as well as own ones.
  EXPECT_EQ(texts.Add(QStringLiteral("忙碌")), TStateTexts::TResult::Duplicate);
  // Seventeen characters are cut to the first 15 before storing. The next text cuts to the same
  // 15, so it is a duplicate.
  EXPECT_EQ(texts.Add(QStringLiteral("abcdefghijklmnopq")), TStateTexts::TResult::Done);
  EXPECT_EQ(texts.Add(QStringLiteral("abcdefghijklmnoXYZ")), TStateTexts::TResult::Duplicate);  // same after cut
  EXPECT_EQ(texts.Add(QString()), TStateTexts::TResult::Empty);
  // Modifying a configured index returns Empty rather than a separate result.
  EXPECT_EQ(texts.Modify(0, QStringLiteral("x")), TStateTexts::TResult::Empty);    // configured: not editable
  EXPECT_EQ(texts.Modify(2, QStringLiteral("吃饭")), TStateTexts::TResult::Done);  // itself is no duplicate
  // Removing a configured index returns -1, and removing an own one returns its index. Only the
  // added, cut text is left afterwards.
  EXPECT_EQ(texts.Remove(0), -1);
  EXPECT_EQ(texts.Remove(2), 2);
  EXPECT_EQ(texts.OwnTexts(), QStringList{QStringLiteral("abcdefghijklmno")});
}

TEST(Profile, SaveCarriesTheEditedFieldsCutAndRefusesABadAge)
{
  TProfileInput in;
  // The nick carries markup and a second line: the saved nick keeps only "新名字". An age of "x"
  // refuses the save with kAgeNotNumber.
  in.nick = QStringLiteral("<b>新名字</b>\r\nsecond");
  in.age = QStringLiteral("x");
  QString why;
  EXPECT_FALSE(ProfileFromInput(in, TUserNo(7), &why));
  EXPECT_EQ(why, kAgeNotNumber);
  // The age is accepted once trimmed. The note (300) and QQ (40) are cut to 250 and 30 characters,
  // and no password travels with a profile.
  in.age = QStringLiteral(" 33 ");
  in.sexIndex = 1;
  in.validateMode = 1;
  in.headId = 12;
  in.note = QString(300, u'x');
  in.qq = QString(40, u'9');
  const auto rec = ProfileFromInput(in, TUserNo(7), &why);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->NickName, QStringLiteral("新名字"));
  EXPECT_EQ(rec->Age, 33);
  EXPECT_EQ(rec->Sex, 1);
  EXPECT_EQ(rec->ValidateMode, 1);
  EXPECT_EQ(rec->HeadID, 12);
  EXPECT_EQ(rec->Note.size(), 250);
  EXPECT_EQ(rec->QQ.size(), 30);
  EXPECT_TRUE(rec->UserPwd.isEmpty());
  // A nick made only of markup is empty once stripped, so the save is refused with kNickEmpty.
  in.nick = QStringLiteral("<i></i>");
  EXPECT_FALSE(ProfileFromInput(in, TUserNo(7), &why));
  EXPECT_EQ(why, kNickEmpty);
}

struct AgeCase {
  const char* typed;
  bool saved;
  const char* why;  // the tip when refused
};

// The age box against the range every profile shares with the server: out of range is refused with the range in
// the tip, not sent for the server to store (age 205 used to reach friends).
TEST(Profile, AgeOutsideZeroToOneHundredTwentyIsRefusedWithTheRange)
{
  // Both bounds are inclusive (0 and 120 are saved). Empty input and "12岁" fail as non-integers,
  // with a different tip from the out-of-range values.
  const AgeCase cases[] = {
      {"0", true, ""},
      {"120", true, ""},
      {" 35 ", true, ""},
      {"121", false, "年龄必须在0到120之间"},
      {"205", false, "年龄必须在0到120之间"},
      {"-1", false, "年龄必须在0到120之间"},
      {"32768", false, "年龄必须在0到120之间"},
      {"", false, "年龄必须是整数"},
      {"12岁", false, "年龄必须是整数"},
  };
  for (const AgeCase& c : cases) {
    TProfileInput in;
    in.nick = QStringLiteral("名字");
    in.age = QString::fromUtf8(c.typed);
    QString why;
    const auto rec = ProfileFromInput(in, TUserNo(7), &why);
    EXPECT_EQ(rec.has_value(), c.saved) << c.typed;
    EXPECT_EQ(why, QString::fromUtf8(c.why)) << c.typed;
    if (rec) {
      // Every age the input check accepts also passes CheckProfile, so the two checks agree on the
      // range.
      EXPECT_EQ(CheckProfile(*rec), TProfileFault::None) << c.typed;
    }
  }
}

}  // namespace
