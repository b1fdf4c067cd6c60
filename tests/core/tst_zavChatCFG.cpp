/*
 * Exercises TzavChatCFG, which reads and writes Config.ini, Site.ini and AVSet.ini in a per-test
 * temporary folder, and TUserConfig, which keeps one user's User.dat in a folder named by its
 * UserID. Each test writes the files byte by byte and calls Load, LoadLogin or LoadSettings. It
 * then compares fields, errors collected by TLogCapture, or the exact bytes written back. Load can
 * replace the process-wide scrambler key held by FixedKeys, so every test restores the built-in
 * keys when it ends. The hot-key tests use a THotKeyHost that only records its calls.
 */
#include "zavChatCFG.h"
#include "zavPaths.h"

#include "uCrypt.h"
#include "zavTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

class ChatCFGTest : public ::testing::Test {
protected:
  // Load takes the scrambler key from a [Security] section when Site.ini has one, and that key is
  // global, so each test puts the built-in keys back to keep later tests from descrambling under a
  // leftover key.
  void TearDown() override { SetFixedKeys(DefaultFixedKeys()); }
  QString ExeDir() const { return dir.path() + u'/'; }
  QString Path(const QString& name) const { return ExeDir() + name; }
  // Encodes text the way server entries are stored, with one fixed start value and the built-in
  // scrambler key, so cases can write valid entries.
  QByteArray Scrambled(const QByteArray& plain) const { return Scramble(plain, 0x5A, DefaultFixedKeys().scrambler); }
  QTemporaryDir dir;
};

TEST_F(ChatCFGTest, FreshFolderGivesDefaultsAndWritesConfigInOrder)
{
  // No files exist yet: Load fills every field with its default and then creates Config.ini and
  // AVSet.ini.
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.ClientID, 0);
  EXPECT_TRUE(cfg.ServerList.isEmpty());
  EXPECT_EQ(cfg.TokenPort, 40000);
  EXPECT_EQ(cfg.ServerPort, 40001);
  EXPECT_EQ(cfg.TransPort, 7500);
  EXPECT_EQ(cfg.TransPortFrom, TzavChatCFG::kTransPortDefault);
  EXPECT_FALSE(cfg.AutoLogin);
  EXPECT_FALSE(cfg.HideLogin);
  EXPECT_TRUE(cfg.SoundNotify);
  EXPECT_TRUE(cfg.DispAllFriend);
  EXPECT_TRUE(cfg.DispNickName);
  EXPECT_TRUE(cfg.SaveChatHistory);
  EXPECT_EQ(cfg.VideoSingle, 1000);
  EXPECT_EQ(cfg.SiteMark, "0");
  EXPECT_EQ(cfg.SiteName, "ZAVIO");
  EXPECT_EQ(cfg.StateMessages, QStringList(5, QString()));
  EXPECT_EQ(cfg.UrlIndex, TzavChatCFG::DefaultHomePage());
  EXPECT_EQ(cfg.ExeFolder + u'/', ExeDir());
  EXPECT_EQ(cfg.ServerIP, 0u);

  // The written files are compared byte for byte: CRLF line ends, a blank line between sections,
  // keys in this fixed order and empty URL values.
  EXPECT_EQ(ReadFileBytes(Path("Config.ini")),
            QByteArray("[Set]\r\nIntervalShakeHand=30000\r\nIntervalInRoom=10000\r\nAutoLogin=0\r\nHideLogin=0\r\n"
                       "SoundNotify=1\r\nDispAllFriend=1\r\nDispNickName=1\r\nSaveChatHistory=1\r\n\r\n"
                       "[URL]\r\nAdLink=\r\nBlog=\r\nGame=\r\nGetFlash=\r\nSelectFlash=\r\nRegist=\r\n"));
  EXPECT_EQ(ReadFileBytes(Path("AVSet.ini")),
            QByteArray("[AVSet]\r\nAudioInMixerID=0\r\nAudioOutMixerID=0\r\nAudioInDrvIndex=0\r\n"
                       "AudioOutDrvIndex=0\r\nVideoDrvIndex=0\r\nRec_MicIndex=-1\r\nRec_MixIndex=-1\r\n"
                       "Out_WaveIndex=-1\r\nOut_MicIndex=-1\r\n"));
}

TEST_F(ChatCFGTest, ExistingConfigIsReadAndNotRewrittenAtLoad)
{
  // The file mixes a [ServerIM] port, UTF-8 values and a [ServerTrans] port; Load must read it as
  // it stands and leave its bytes untouched.
  const QByteArray original =
      "[ServerIM]\r\nPort=40000\r\n[Set]\r\nAutoLogin=1\r\nSiteName=演示\r\n"
      "[StateMessage]\r\nMsg1=我不在\r\n[ServerTrans]\r\nPort=7600\r\n";
  WriteFileBytes(Path("Config.ini"), original);
  WriteFileBytes(Path("Site.ini"), "[SET]\r\nClientID=3\r\n");
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.ClientID, 3);
  EXPECT_EQ(cfg.TokenPort, 40000);
  // ServerPort is derived as TokenPort plus one, here 40000 + 1 = 40001.
  EXPECT_EQ(cfg.ServerPort, 40001);
  EXPECT_EQ(cfg.TransPort, 7600);
  EXPECT_EQ(cfg.TransPortFrom, TzavChatCFG::kTransPortFromConfig);  // named when the relay does not answer
  EXPECT_TRUE(cfg.AutoLogin);
  EXPECT_EQ(cfg.SiteName, QStringLiteral("演示"));
  // Only Msg1 is present, so the other four of the five slots stay empty.
  EXPECT_EQ(cfg.StateMessages, QStringList({"", QStringLiteral("我不在"), "", "", ""}));
  EXPECT_EQ(ReadFileBytes(Path("Config.ini")), original);

  // A save writes only its own keys and keeps the server entries and the auto-reply texts.
  cfg.AutoLogin = false;
  ASSERT_TRUE(cfg.Save());
  TzavChatCFG again(ExeDir());
  again.Load();
  EXPECT_FALSE(again.AutoLogin);
  EXPECT_EQ(again.TransPort, 7600);
  EXPECT_EQ(again.StateMessages[1], QStringLiteral("我不在"));
  // Only AutoLogin changed, and the [ServerIM] lines still come ahead of [Set], so Save keeps the
  // file's existing layout instead of writing it afresh.
  EXPECT_TRUE(ReadFileBytes(Path("Config.ini")).startsWith("[ServerIM]\r\nPort=40000\r\n[Set]\r\nAutoLogin=0\r\n"));
}

struct ServerCase {
  const char* name;
  QByteArray serverSection;  // body of [ServerIM]; "@n" is replaced by the scrambled form of "host<n>"
  QStringList expected;
  // Number of errors TLogCapture must record while the file is loaded.
  int errors;
};

// Test listings show the case by its name.
void PrintTo(const ServerCase& c, std::ostream* os)
{
  *os << c.name;
}

class ServerEntries : public ChatCFGTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerEntries, BadEntriesAreSkippedAndLogged)
{
  // Each "@0" to "@2" becomes a properly scrambled "host<n>", so a case only spells out its broken
  // entries by hand.
  QByteArray body = GetParam().serverSection;
  for (int i = 0; i < 3; ++i)
    body.replace("@" + QByteArray::number(i), Scrambled("host" + QByteArray::number(i)));
  WriteFileBytes(Path("Config.ini"), "[ServerIM]\r\n" + body);
  const TLogCapture log;
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.ServerList, GetParam().expected);
  // On failure the logged texts are printed joined by '|' to show which entries were rejected.
  EXPECT_EQ(log.Errors().size(), GetParam().errors) << log.Errors().join(u'|').toStdString();
}

// A missing key and an entry that is not even-length hex are each skipped with one error, a
// negative Count reads nothing and logs nothing, and lowercase hex is accepted. For hugeCount the
// expectation is one error for the oversized Count plus one for each of the kMaxServerEntries - 1
// slots after IP0 that have no key, so Count is cut to kMaxServerEntries.
INSTANTIATE_TEST_SUITE_P(
    Config, ServerEntries,
    ::testing::Values(
        ServerCase{"valid", "Count=2\r\nIP0=@0\r\nIP1=@1\r\n", {"host0", "host1"}, 0},
        ServerCase{"lowerCaseHex",
                   "Count=1\r\nIP0=" + Scramble("abc", 1, DefaultFixedKeys().scrambler).toLower() + "\r\n",
                   {"abc"},
                   0},
        ServerCase{"missingMiddleKey", "Count=3\r\nIP0=@0\r\nIP2=@2\r\n", {"host0", "host2"}, 1},
        ServerCase{"plainAddress", "Count=1\r\nIP0=127.0.0.1\r\n", {}, 1},
        ServerCase{"oddLength", "Count=2\r\nIP0=ABC\r\nIP1=@1\r\n", {"host1"}, 1},
        ServerCase{"startValueOnly", "Count=1\r\nIP0=4F\r\n", {}, 1},
        ServerCase{"nonHex", "Count=1\r\nIP0=4FZZ\r\n", {}, 1},
        ServerCase{"negativeCount", "Count=-5\r\nIP0=@0\r\n", {}, 0},
        ServerCase{"hugeCount", "Count=2000000000\r\nIP0=@0\r\n", {"host0"}, 1 + TzavChatCFG::kMaxServerEntries - 1}),
    [](const ::testing::TestParamInfo<ServerCase>& param) { return std::string(param.param.name); });

// The scrambled name decodes to 29 characters and only the first 20 are kept,
// "a-very-long-host-nam".
TEST_F(ChatCFGTest, ServerEntryIsCutToTwentyCharacters)
{
  WriteFileBytes(Path("Config.ini"),
                 "[ServerIM]\r\nCount=1\r\nIP0=" + Scrambled("a-very-long-host-name.example") + "\r\n");
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.ServerList, QStringList({"a-very-long-host-nam"}));
}

struct PortCase {
  int port;
  int token;
  int server;
};

class PortTable : public ChatCFGTest, public ::testing::WithParamInterface<PortCase> {};

// Section and key are written in lower case, so the lookup ignores case; in both cases ServerPort
// follows as the port plus one, for example 5000 gives 5001.
TEST_P(PortTable, ServerPortIsTokenPortPlusOne)
{
  WriteFileBytes(Path("Config.ini"), "[serverim]\r\nport=" + QByteArray::number(GetParam().port) + "\r\n");
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.TokenPort, GetParam().token);
  EXPECT_EQ(cfg.ServerPort, GetParam().server);
}

INSTANTIATE_TEST_SUITE_P(Config, PortTable,
                         ::testing::Values(PortCase{40000, 40000, 40001}, PortCase{5000, 5000, 5001}));

TEST_F(ChatCFGTest, SecuritySectionReplacesTheBuiltInKeys)
{
  const QByteArray ownKey = "OwnScrambler!";
  // Site.ini's [Security] section supplies its own scrambler key and a StorePassword; IP0 is
  // scrambled with that key and IP1 with the built-in one.
  WriteFileBytes(Path("Site.ini"), "[Security]\r\nScramblerKey=" + ownKey + "\r\nStorePassword=s3cret\r\n");
  WriteFileBytes(Path("Config.ini"), "[ServerIM]\r\nCount=2\r\nIP0=" + Scramble("own", 9, ownKey) +
                                         "\r\nIP1=" + Scrambled("builtin") + "\r\n");
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  EXPECT_EQ(cfg.ServerList.value(0), "own");  // the second entry descrambles to garbage or fails under the new key
  EXPECT_EQ(FixedKeys().scrambler, ownKey);
  // StorePassword lands in the configuration object only; the global stored-password key stays the
  // built-in one.
  EXPECT_EQ(FixedKeys().storedPassword, DefaultFixedKeys().storedPassword);
  EXPECT_EQ(cfg.StorePassword, std::optional<QString>("s3cret"));

  // With Site.ini gone, a fresh Load puts the built-in scrambler key back and leaves StorePassword
  // empty, so the keys are chosen anew on every Load.
  QFile::remove(Path("Site.ini"));
  TzavChatCFG plain(ExeDir());
  plain.Load();
  EXPECT_EQ(FixedKeys().scrambler, DefaultFixedKeys().scrambler);
  EXPECT_FALSE(plain.StorePassword.has_value());
}

TEST_F(ChatCFGTest, DeviceQueriesFillTheDeviceFlags)
{
  // TDeviceQuery takes two callables; the first one's answer becomes HasWaveOut and the second
  // one's becomes HasVideoIn.
  TzavChatCFG cfg(ExeDir(), TDeviceQuery{[] { return true; }, [] { return false; }});
  cfg.Load();
  EXPECT_TRUE(cfg.HasWaveOut);
  EXPECT_FALSE(cfg.HasVideoIn);
}

// ---- User.dat ----------------------------------------------------------------------------------------------

class FakeHotKeys : public THotKeyHost {
public:
  // Records each call as text, in call order, and reports success, so tests can compare the exact
  // registration sequence.
  bool RegisterHotKey(int id, int modifiers, int key) override
  {
    calls << QStringLiteral("reg %1 %2 %3").arg(id).arg(modifiers).arg(key);
    return true;
  }
  void UnregisterHotKey(int id) override { calls << QStringLiteral("unreg %1").arg(id); }
  QStringList calls;
};

class UserConfigTest : public ChatCFGTest {
protected:
  // Every user object points at the fixture's hotKeys, and the UserID set here names the folder,
  // "<id>/User.dat", that its file goes to.
  TUserConfig NewUser(int id)
  {
    TUserConfig user(ExeDir(), &hotKeys);
    user.UserID = id;
    return user;
  }
  FakeHotKeys hotKeys;
};

struct KeyTextCase {
  const char* list;
  const char* text;
};

class KeyListText : public ::testing::TestWithParam<KeyTextCase> {};

// ParseKeyList splits on the given separator; HotKeyText joins the modifier names and the key name
// with " + ".
TEST_P(KeyListText, ShowsModifiersLettersAndFunctionKeys)
{
  const auto keys = TUserConfig::ParseKeyList(QString::fromLatin1(GetParam().list), u'-');
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(TUserConfig::HotKeyText(*keys), QString::fromLatin1(GetParam().text));
}

// Modifier values 1, 2 and 4 show as ALT, CTRL and SHIFT, in that order when combined, and 112 and
// 123 show as F1 and F12. A key code with no name (200) leaves the part after the last " + "
// empty, and a modifier value other than those three (3) leaves the part before it empty.
INSTANTIATE_TEST_SUITE_P(HotKey, KeyListText,
                         ::testing::Values(KeyTextCase{"2-85", "CTRL + U"}, KeyTextCase{"1-4-112", "ALT + SHIFT + F1"},
                                           KeyTextCase{"2-81", "CTRL + Q"},
                                           KeyTextCase{"1-2-4-123", "ALT + CTRL + SHIFT + F12"}, KeyTextCase{"65", "A"},
                                           KeyTextCase{"2-200", "CTRL + "}, KeyTextCase{"3-90", " + Z"}));

TEST_F(UserConfigTest, UserDatWithoutSoundSectionGivesDefaultSoundsAndSoundOn)
{
  QDir().mkpath(Path("123456"));
  WriteFileBytes(Path("123456/User.dat"), "[Login]\r\nSavePWD=1\r\n");
  TUserConfig user = NewUser(123456);
  // SoundOn is set false first, so the test shows LoadSettings switching it on when User.dat has
  // no [Sound] section.
  user.SoundOn = false;
  user.LoadSettings();
  EXPECT_TRUE(user.SoundOn);
  // Default sounds come from the read-only resource folder, not from the user's data folder.
  EXPECT_EQ(user.MsgSound, ProgramResourceDir() + QStringLiteral("Music/消息.wav"));
  EXPECT_EQ(user.SysSound, ProgramResourceDir() + QStringLiteral("Music/按键.wav"));
  EXPECT_EQ(user.MsgHotText(), "CTRL + U");
  EXPECT_EQ(user.ScrHotText(), "CTRL + Q");
  EXPECT_TRUE(user.StateMessages.isEmpty());
  // The login flags are read by the separate LoadLogin call.
  user.LoadLogin();
  EXPECT_TRUE(user.SavePWD);
  EXPECT_FALSE(user.HideLogin);
}

TEST_F(UserConfigTest, MissingUserFileReadsLoginFlagsAsFalse)
{
  TUserConfig user = NewUser(777);
  // Both flags start true, so the test shows LoadLogin clearing them when 777/User.dat does not
  // exist.
  user.SavePWD = user.HideLogin = true;
  user.LoadLogin();
  EXPECT_FALSE(user.SavePWD);
  EXPECT_FALSE(user.HideLogin);
}

TEST_F(UserConfigTest, SettingsRoundTripThroughUserDat)
{
  TUserConfig user = NewUser(42);
  user.SavePWD = true;
  ASSERT_TRUE(user.SaveLogin());  // creates the user's folder
  user.SoundOn = false;
  user.MsgSound = QStringLiteral("/tmp/提示.wav");
  // SetMsgHot takes numbers joined by '+', and the file stores them joined by '-', as the User.dat
  // check at the end shows: "1+4+112" is written as "1-4-112".
  ASSERT_TRUE(user.SetMsgHot("1+4+112"));
  EXPECT_FALSE(user.SetScrHot("CTRL+Q"));  // not numbers: unchanged
  user.StateMessages = QStringList({QStringLiteral("忙"), QString()});
  ASSERT_TRUE(user.SaveSettings());

  TUserConfig again = NewUser(42);
  again.LoadLogin();
  again.LoadSettings();
  EXPECT_TRUE(again.SavePWD);
  EXPECT_FALSE(again.SoundOn);
  EXPECT_EQ(again.MsgSound, QStringLiteral("/tmp/提示.wav"));
  EXPECT_EQ(again.MsgHotText(), "ALT + SHIFT + F1");
  EXPECT_EQ(again.ScrHotText(), "CTRL + Q");
  EXPECT_EQ(again.StateMessages, QStringList({QStringLiteral("忙"), QString()}));
  EXPECT_TRUE(ReadFileBytes(Path("42/User.dat")).contains("MsgHot=1-4-112\r\nScrHot=2-81\r\n"));
}

TEST_F(UserConfigTest, UserFolderAndUserDatAreTheOwnersAlone)
{
  TUserConfig user = NewUser(43);
  ASSERT_TRUE(user.SaveLogin());
  ASSERT_TRUE(user.SaveSettings());
  // The user folder must give only its owner read, write and search rights, and User.dat only
  // owner read and write; no group or other bit may be set.
  const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  const QFileDevice::Permissions folder = QFileInfo(Path("43")).permissions();
  const QFileDevice::Permissions file = QFileInfo(Path("43/User.dat")).permissions();
  EXPECT_EQ(folder & (owner | QFileDevice::ExeOwner), owner | QFileDevice::ExeOwner);
  EXPECT_EQ(folder & others, QFileDevice::Permissions());
  EXPECT_EQ(file & owner, owner);
  EXPECT_EQ(file & others, QFileDevice::Permissions());
}

TEST_F(UserConfigTest, BrokenKeyListFallsBackToTheDefault)
{
  QDir().mkpath(Path("5"));
  // Both hot-key lists are unusable (empty, and "x" is not a number), and Count is far past the
  // limit.
  WriteFileBytes(Path("5/User.dat"), "[HotKey]\r\nMsgHot=\r\nScrHot=2-x\r\n[StateMessage]\r\nCount=900000000\r\n");
  const TLogCapture log;
  TUserConfig user = NewUser(5);
  user.LoadSettings();
  EXPECT_EQ(user.MsgHotText(), "CTRL + U");
  EXPECT_EQ(user.ScrHotText(), "CTRL + Q");
  // Count is cut to kMaxStateMessages, and the three bad values give three logged errors.
  EXPECT_EQ(user.StateMessages.size(), TUserConfig::kMaxStateMessages);
  EXPECT_EQ(log.Errors().size(), 3);
}

TEST_F(UserConfigTest, HotKeysRegisterModifiersAndKeyAndUnregisterBoth)
{
  TUserConfig user = NewUser(1);
  ASSERT_TRUE(user.SetMsgHot("1+4+112"));
  user.RegisterMsgHotKey();
  user.RegisterScrHotKey();
  user.UnregisterHotKeys();
  // Id 100 belongs to the message key and 200 to the screen key; the modifiers 1 and 4 from
  // "1+4+112" are registered together as 5, and the default screen key 2-81 as modifier 2 with key
  // 81.
  EXPECT_EQ(hotKeys.calls, QStringList({"reg 100 5 112", "reg 200 2 81", "unreg 100", "unreg 200"}));
}

TEST_F(UserConfigTest, AutoReplyTextsAreTheFiveProgramTextsThenTheUsersOwn)
{
  // Only Msg0 and Msg4 exist in Config.ini, so slots 1 to 3 of the merged list are empty.
  WriteFileBytes(Path("Config.ini"), "[StateMessage]\r\nMsg0=a\r\nMsg4=e\r\n");
  TzavChatCFG cfg(ExeDir());
  cfg.Load();
  TUserConfig user = NewUser(9);
  user.StateMessages = QStringList({"mine"});
  EXPECT_EQ(MergedStateMessages(cfg, user), QStringList({"a", "", "", "", "e", "mine"}));
  // A second sign-in (another user) does not pile texts onto the program's list.
  user.StateMessages = QStringList({"other"});
  // The result holds only the current user's texts after the five program texts, so the second
  // user's text replaces the first one instead of adding to it.
  EXPECT_EQ(MergedStateMessages(cfg, user), QStringList({"a", "", "", "", "e", "other"}));
}

}  // namespace
