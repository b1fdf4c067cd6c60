// The text, date-time and bounds rules every layout is built on.
#include "uPackBuffer.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <cmath>
#include <limits>

namespace {

// --- GBK ---------------------------------------------------------------------------------------------------------

TEST(Gbk, ChineseTextRoundTripsThroughAField)
{
  // The full-width comma and the mix with ASCII take the text through GBK both ways.
  const QString text = QString::fromUtf8("你好，世界 abc");
  TPackWriter w(40);
  w.Text(0, 30, text);
  // Byte 0 of the field is the length byte and the text starts at byte 1. Here the first four text
  // bytes must be the GBK form of 你好.
  EXPECT_EQ(QByteArray(w.data().constData() + 1, 4), QByteArray("\xc4\xe3\xba\xc3"));
  TPackReader r(w.data(), "test");
  EXPECT_EQ(r.Text(0, 30), text);
  EXPECT_TRUE(r.ok());
}

struct TCutCase {
  const char* utf8;
  int maxBytes;
  int expectBytes;
  const char* expectUtf8;
};

class GbkCutTest : public ::testing::TestWithParam<TCutCase> {};

TEST_P(GbkCutTest, NeverExceedsTheFieldNorEndsInsideACharacter)
{
  const TCutCase& c = GetParam();
  // GbkCut gives the cut bytes and CutToField the same cut as text. Both must agree with the
  // expected result.
  const QByteArray cut = GbkCut(QString::fromUtf8(c.utf8), c.maxBytes);
  EXPECT_EQ(cut.size(), c.expectBytes);
  EXPECT_EQ(TextFromGbk(cut), QString::fromUtf8(c.expectUtf8));
  EXPECT_EQ(CutToField(QString::fromUtf8(c.utf8), c.maxBytes), QString::fromUtf8(c.expectUtf8));
}

// Each Chinese character takes two GBK bytes. In "a你好" with 4 bytes, a takes 1 and 你 takes 2,
// making 3; adding 好 would make 5. A character outside GBK, such as the emoji, becomes a single
// one-byte "?".
INSTANTIATE_TEST_SUITE_P(Cases, GbkCutTest,
                         ::testing::Values(TCutCase{"你好", 4, 4, "你好"},                       // fits exactly
                                           TCutCase{"你好", 3, 2, "你"},                         // would split 好
                                           TCutCase{"a你好", 4, 3, "a你"},                       // odd boundary
                                           TCutCase{"ab", 1, 1, "a"}, TCutCase{"你", 1, 0, ""},  // nothing fits
                                           TCutCase{"abc", 0, 0, ""},
                                           TCutCase{"x😀y", 2, 2, "x?"}));  // not in GBK: one "?"

TEST(Gbk, WriterCutsAnOverlongTextAtACharacterBoundary)
{
  const QString text(QString::fromUtf8("好").repeated(20));  // 40 bytes of GBK
  TPackWriter w(40);
  w.Text(0, 31, text);
  // Twenty characters of two bytes make 40 bytes, but a 31-byte field cannot hold 31 bytes without
  // splitting a character. It therefore keeps 15 characters, and the length byte is 30.
  EXPECT_EQ(int(quint8(w.data()[0])), 30);
  EXPECT_EQ(quint8(w.data()[31]), 0) << "the byte after the cut text must stay zero";
}

// --- Text fields on reading --------------------------------------------------------------------------------------

TEST(TextField, LengthByteOverItsFieldIsRefused)
{
  // The length byte says 31, but the field holds only 30 text bytes.
  QByteArray p(40, 'a');
  p[0] = char(31);
  TPackReader r(p, "test");
  r.Text(0, 30);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().contains(QStringLiteral("over its field")));
}

TEST(TextField, TextRunningPastThePacketEndIsRefused)
{
  QByteArray p(10, 'a');
  // A length of 20 at offset 5 would need bytes 6 to 25 of a 10-byte packet.
  p[5] = char(20);
  TPackReader r(p, "test");
  r.OpenText(5);
  EXPECT_FALSE(r.ok());
}

TEST(TextField, ReaderTakesOnlyWhatTheLengthByteSays)
{
  // The length byte 2 limits the text to "ab". The remaining bytes of the field are ignored.
  QByteArray p(
      "\x02"
      "abcdef",
      7);
  TPackReader r(p, "test");
  EXPECT_EQ(r.Text(0, 6), QStringLiteral("ab"));
}

TEST(TextField, CleanedTextLosesTagsAndFurtherLines)
{
  // Cleaning drops the markup and keeps only the first line, so "<b>bob</b>\r\nsecond" reads as
  // "bob".
  const QByteArray raw("<b>bob</b>\r\nsecond");
  QByteArray p;
  p.append(char(raw.size()));
  p.append(raw);
  TPackReader r(p, "test");
  EXPECT_EQ(r.Text(0, 30, TTextClean::Clean), QStringLiteral("bob"));
}

// --- Counts and lengths ------------------------------------------------------------------------------------------

struct TCountCase {
  qint32 count;
  int packetSize;
  bool ok;
};
class CountTest : public ::testing::TestWithParam<TCountCase> {};

TEST_P(CountTest, CountMustFitThePacket)
{
  const TCountCase& c = GetParam();
  TPackWriter w(c.packetSize);
  w.I32(0, c.count);
  TPackReader r(w.data(), "test");
  const int n = r.Count(0, 4, 10);
  EXPECT_EQ(r.ok(), c.ok);
  EXPECT_EQ(n, c.ok ? c.count : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CountTest,
                         ::testing::Values(TCountCase{0, 4, true}, TCountCase{2, 24, true}, TCountCase{3, 24, false},
                                           TCountCase{-1, 24, false},
                                           TCountCase{std::numeric_limits<qint32>::max(), 24, false}));

TEST(DataLength, NegativeOrPastTheEndIsRefused)
{
  // In a 10-byte packet, 4 + 7 = 11 runs one byte past the end. The negative values fail on sign
  // alone.
  for (qint32 n : {-1, 7, std::numeric_limits<qint32>::min()}) {
    TPackWriter w(10);
    w.I32(0, n);
    TPackReader r(w.data(), "test");
    r.DataLength(0, 4);
    EXPECT_FALSE(r.ok()) << n;
  }
}

TEST(Reader, ReadsOutsideThePacketFailAndReturnZero)
{
  // I32(4) needs bytes 4 to 7 of a 6-byte packet. The error starts with the name given to the
  // reader, and the negative offset also gives 0.
  const QByteArray p(6, '\x7f');
  TPackReader r(p, "test");
  EXPECT_EQ(r.I32(4), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().startsWith(QStringLiteral("test: ")));
  EXPECT_EQ(r.I32(-2), 0);
}

// --- Date-times --------------------------------------------------------------------------------------------------

struct TTimeCase {
  QDate date;
  QTime time;
  double wire;
};
class WireTimeTest : public ::testing::TestWithParam<TTimeCase> {};

TEST_P(WireTimeTest, ConvertsBothWaysExactly)
{
  const TTimeCase& c = GetParam();
  // The wire counts days from 1899-12-30, with the fraction as the time of day. 1900-01-01 at noon
  // is 2 days plus 0.5, so 2.5. 1899-12-29 at 06:00 is -1.25, so before day 0 the fraction carries
  // the whole part's sign.
  const QDateTime t(c.date, c.time, Qt::LocalTime);
  EXPECT_DOUBLE_EQ(DateTimeToWire(t), c.wire);
  EXPECT_EQ(DateTimeFromWire(c.wire), t);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireTimeTest,
                         ::testing::Values(TTimeCase{QDate(1899, 12, 30), QTime(0, 0), 0.0},
                                           TTimeCase{QDate(1900, 1, 1), QTime(12, 0), 2.5},
                                           TTimeCase{QDate(2000, 1, 1), QTime(6, 0), 36526.25},
                                           TTimeCase{QDate(1899, 12, 29), QTime(6, 0), -1.25}));

TEST(WireTime, EveryMillisecondOfADayRoundTrips)
{
  const QDate day(2026, 12, 12);
  // Steps of 997 ms touch many different millisecond values across the day. ASSERT stops at the
  // first one that fails to round-trip.
  for (int ms = 0; ms < 86400000; ms += 997) {
    const QDateTime t(day, QTime::fromMSecsSinceStartOfDay(ms), Qt::LocalTime);
    ASSERT_EQ(DateTimeFromWire(DateTimeToWire(t)), t) << ms;
  }
  // The loop's steps need not land on the day's last millisecond, so it is checked on its own.
  const QDateTime last(day, QTime(23, 59, 59, 999), Qt::LocalTime);
  EXPECT_EQ(DateTimeFromWire(DateTimeToWire(last)), last);
}

TEST(WireTime, ValuesNoDateCanHoldGiveAnInvalidTime)
{
  // NaN, infinities and ±1e300 must give an invalid QDateTime. An invalid time writes as 0.0, the
  // wire's day zero.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_FALSE(DateTimeFromWire(v).isValid()) << v;
  }
  EXPECT_EQ(DateTimeToWire(QDateTime()), 0.0);
}

}  // namespace
