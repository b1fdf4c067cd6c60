/*
 * Tests TIniFile against a real file in a fresh temporary folder. One parameterized table drives
 * ReadString through the lookup rules, and another drives ReadInteger through number parsing and
 * its fallback to the default. The remaining tests check writes byte for byte by reading the raw
 * file back: CRLF line ends, comments, blank lines, key spellings and order kept, and new values
 * encoded as the file already is.
 */
#include "zavIniFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Each test gets its own QTemporaryDir, removed with the fixture, so Path names one file that
// every TIniFile and raw helper in a test shares.
class IniFileTest : public ::testing::Test {
protected:
  QString Path() const { return dir.filePath(QStringLiteral("test.ini")); }
  // An ASSERT failing here returns only from this helper; the test goes on and then reads a
  // missing or empty file.
  void WriteRaw(const QByteArray& bytes) const
  {
    QFile file(Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  // A missing file reads as an empty array, so later contains checks fail instead of erroring.
  QByteArray ReadRaw() const
  {
    QFile file(Path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QTemporaryDir dir;
};

struct ReadCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;  // ReadString with default "dflt"
};

// Test listings show the case by its name.
void PrintTo(const ReadCase& c, std::ostream* os)
{
  *os << c.name;
}

class IniReadTable : public IniFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IniReadTable, ReadsAsTheProfileApiDoes)
{
  const ReadCase& c = GetParam();
  WriteRaw(c.file);
  const TIniFile ini(Path());
  EXPECT_EQ(ini.ReadString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QStringLiteral("dflt")),
            QString::fromUtf8(c.expected));
}

// Each instance is named after its name field, so names must stay unique and made of letters and
// digits. In firstSectionWins the second, differently cased [set] is never searched, so L in it
// gives the default; keys before any header, as in keyOutsideSection, belong to no section.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadTable,
    ::testing::Values(ReadCase{"plain", "[Set]\r\nSiteName=ZAVIO\r\n", "Set", "SiteName", "ZAVIO"},
                      ReadCase{"sectionCase", "[SET]\nSiteName=A\n", "set", "SiteName", "A"},
                      ReadCase{"keyCase", "[Set]\nsitename=A\n", "Set", "SITENAME", "A"},
                      ReadCase{"blanksTrimmed", "  [ Set ]  \n  SiteName  =  A b  \n", "Set", "SiteName", "A b"},
                      ReadCase{"quotesDropped", "[Set]\nSiteName=\"  A \"\n", "Set", "SiteName", "  A "},
                      ReadCase{"singleQuotes", "[Set]\nSiteName='A'\n", "Set", "SiteName", "A"},
                      ReadCase{"unmatchedQuoteKept", "[Set]\nSiteName=\"A\n", "Set", "SiteName", "\"A"},
                      ReadCase{"firstKeyWins", "[Set]\nK=1\nK=2\n", "Set", "K", "1"},
                      ReadCase{"firstSectionWins", "[Set]\nK=1\n[set]\nK=2\nL=3\n", "Set", "L", "dflt"},
                      ReadCase{"emptyValue", "[Set]\nK=\n", "Set", "K", ""},
                      ReadCase{"valueWithEquals", "[URL]\nIndex=http://a/?x=1\n", "URL", "Index", "http://a/?x=1"},
                      ReadCase{"missingKey", "[Set]\nK=1\n", "Set", "L", "dflt"},
                      ReadCase{"missingSection", "[Set]\nK=1\n", "URL", "K", "dflt"},
                      ReadCase{"keyOutsideSection", "K=1\n[Set]\n", "Set", "K", "dflt"},
                      ReadCase{"commentLine", "[Set]\n;K=1\n", "Set", ";K", "dflt"},
                      ReadCase{"otherSectionNotSearched", "[A]\nK=1\n[B]\n", "B", "K", "dflt"},
                      ReadCase{"gbkBytes", "[Set]\nSiteName=\xD6\xD0\xCE\xC4\n", "Set", "SiteName", "中文"},
                      ReadCase{"utf8Bytes", "[Set]\nSiteName=中文\n", "Set", "SiteName", "中文"},
                      ReadCase{"utf8Bom", "\xEF\xBB\xBF[Set]\nK=1\n", "Set", "K", "1"},
                      ReadCase{"emptyFile", "", "Set", "K", "dflt"}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

// Without a file every reader returns its own default, whatever its type.
TEST_F(IniFileTest, MissingFileReadsDefaults)
{
  const TIniFile ini(Path());
  EXPECT_FALSE(ini.FileExists());
  EXPECT_EQ(ini.ReadString("Set", "K", "x"), "x");
  EXPECT_EQ(ini.ReadInteger("Set", "K", 40000), 40000);
  EXPECT_TRUE(ini.ReadBool("Set", "K", true));
}

struct IntCase {
  const char* value;
  int expected;  // default is 77
};

class IniIntegerTable : public IniFileTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IniIntegerTable, ParsesIntegersOrFallsBack)
{
  WriteRaw(QByteArray("[S]\nK=") + GetParam().value + "\n");
  const TIniFile ini(Path());
  EXPECT_EQ(ini.ReadInteger("S", "K", 77), GetParam().expected) << GetParam().value;
}

// Worked rows: $10 and 0x1f are hexadecimal, 16 and 31; $FFFFFFFF wraps to -1 as 32 bits;
// 99999999999 is out of range and gives 77, while -2147483648 is still taken. Blanks around the
// number are trimmed, but trailing text, a fraction or a doubled sign sends the whole value to the
// default.
INSTANTIATE_TEST_SUITE_P(Rules, IniIntegerTable,
                         ::testing::Values(IntCase{"40000", 40000}, IntCase{"-1", -1}, IntCase{"+5", 5},
                                           IntCase{" 12 ", 12}, IntCase{"$10", 16}, IntCase{"0x1f", 31},
                                           IntCase{"$FFFFFFFF", -1}, IntCase{"", 77}, IntCase{"abc", 77},
                                           IntCase{"12abc", 77}, IntCase{"1.5", 77}, IntCase{"--1", 77},
                                           IntCase{"99999999999", 77}, IntCase{"-2147483648", INT32_MIN}));

// ReadBool is ReadInteger compared with zero, so 2 and -1 are true, and a non-number gives the
// default in either direction.
TEST_F(IniFileTest, BooleansAreNonZeroIntegersAndWrittenAsOneAndZero)
{
  WriteRaw("[Set]\nA=1\nB=0\nC=2\nD=-1\nE=yes\n");
  TIniFile ini(Path());
  EXPECT_TRUE(ini.ReadBool("Set", "A", false));
  EXPECT_FALSE(ini.ReadBool("Set", "B", true));
  EXPECT_TRUE(ini.ReadBool("Set", "C", false));
  EXPECT_TRUE(ini.ReadBool("Set", "D", false));
  EXPECT_FALSE(ini.ReadBool("Set", "E", false));  // not a number: the default
  EXPECT_TRUE(ini.ReadBool("Set", "E", true));
  // Each write reaches the file at once: ReadRaw sees it without ini being flushed or destroyed.
  ASSERT_TRUE(ini.WriteBool("Set", "A", false));
  ASSERT_TRUE(ini.WriteBool("Set", "F", true));
  EXPECT_TRUE(ReadRaw().contains("A=0\r\n"));
  EXPECT_TRUE(ReadRaw().contains("F=1\r\n"));
}

TEST_F(IniFileTest, WriteKeepsOtherLinesCommentsAndOrder)
{
  WriteRaw("; settings\r\n[ServerIM]\r\nCount=1\r\nIP0=ABCD\r\n\r\n[set]\r\nautologin=0\r\nOther=x\r\n");
  TIniFile ini(Path());
  ASSERT_TRUE(ini.WriteBool("Set", "AutoLogin", true));       // existing key, other spelling
  ASSERT_TRUE(ini.WriteString("Set", "SiteName", "ZAVIO"));   // new key at the end of its section
  ASSERT_TRUE(ini.WriteString("URL", "Blog", ""));            // new section at the end of the file
  ASSERT_TRUE(ini.WriteString("ServerIM", "Port", "40000"));  // new key before the blank separator
  // Traced: Port goes after IP0 and before the blank line ending [ServerIM]; autologin keeps its
  // spelling and [set] its case; SiteName follows Other; [URL] comes after an added blank line at
  // the end.
  EXPECT_EQ(ReadRaw(), QByteArray("; settings\r\n[ServerIM]\r\nCount=1\r\nIP0=ABCD\r\nPort=40000\r\n\r\n[set]\r\n"
                                  "autologin=1\r\nOther=x\r\nSiteName=ZAVIO\r\n\r\n[URL]\r\nBlog=\r\n"));
  const TIniFile again(Path());
  // ReadSection matches the section regardless of case and lists its keys in file order, spelled
  // as in the file.
  EXPECT_EQ(again.ReadSection("SET"), QStringList({"autologin", "Other", "SiteName"}));
}

TEST_F(IniFileTest, WriteCreatesTheFileButNotItsFolder)
{
  TIniFile ini(Path());
  // A missing file is created holding just the section header and the one key.
  ASSERT_TRUE(ini.WriteInteger("AVSet", "Rec_MicIndex", -1));
  EXPECT_EQ(ReadRaw(), QByteArray("[AVSet]\r\nRec_MicIndex=-1\r\n"));

  TIniFile nowhere(dir.filePath(QStringLiteral("missing/User.dat")));
  EXPECT_FALSE(nowhere.WriteBool("Login", "SavePWD", true));
}

TEST_F(IniFileTest, ValuesRoundTripInTheFileEncoding)
{
  TIniFile fresh(Path());
  ASSERT_TRUE(fresh.WriteString("Sound", "Msg", QStringLiteral("/opt/zav/Music/消息.wav")));
  EXPECT_TRUE(ReadRaw().contains("\xCF\xFB\xCF\xA2"));  // new files are GBK-compatible
  EXPECT_EQ(TIniFile(Path()).ReadString("Sound", "Msg", ""), QStringLiteral("/opt/zav/Music/消息.wav"));

  WriteRaw("[Set]\nSiteName=中文\n");  // a hand-edited UTF-8 file stays UTF-8
  TIniFile edited(Path());
  // The file already being UTF-8, the new value is written as UTF-8 too and the old one still
  // reads back.
  ASSERT_TRUE(edited.WriteString("Set", "SiteMark", QStringLiteral("标记")));
  EXPECT_TRUE(ReadRaw().contains("SiteMark=标记"));
  EXPECT_EQ(TIniFile(Path()).ReadString("Set", "SiteName", ""), QStringLiteral("中文"));
}

TEST_F(IniFileTest, AValueWithALineBreakKeepsItsFirstLine)
{
  TIniFile ini(Path());
  ASSERT_TRUE(ini.WriteString("StateMessage", "Msg0", "away\r\n[Set]\r\nAutoLogin=1"));
  const TIniFile again(Path());
  // Only the first line comes back and no [Set] section appears, so the rest of the value never
  // becomes lines of the file.
  EXPECT_EQ(again.ReadString("StateMessage", "Msg0", ""), "away");
  EXPECT_FALSE(again.SectionExists("Set"));
}

TEST_F(IniFileTest, DeleteKeyAndEraseSection)
{
  WriteRaw("[A]\nK=1\nL=2\n[B]\nM=3\n");
  TIniFile ini(Path());
  ASSERT_TRUE(ini.DeleteKey("a", "k"));
  ASSERT_TRUE(ini.EraseSection("B"));
  // DeleteKey matches names regardless of case, EraseSection drops the header with all its keys,
  // and the rewritten file uses CRLF although it was written with LF.
  EXPECT_EQ(ReadRaw(), QByteArray("[A]\r\nL=2\r\n"));
}

}  // namespace
