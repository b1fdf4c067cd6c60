// Magic emoticons without windows: the commands sent, the signals of what the server answers and forwards, the
// texts shown, and the two address rules.
#include "PackManage.h"
#include "uMagicEmotion.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// kOther is a third chat member, used only in the multi-person send.
const TUserNo kOwn{10001}, kFriend{10002}, kOther{10003};

class MagicEmotionTest : public ::testing::Test {
protected:
  // The own nick carries markup so the tests can check that it is stripped before sending;
  // LoginState 0 counts as signed in.
  void SetUp() override
  {
    own.UserID = kOwn;
    own.NickName = QStringLiteral("<b>张三</b>");
    own.LoginState = 0;
    magic.SetSend([this](const QByteArray& p) { sent.push_back(p); });
    magic.RegisterHandlers(manage);
  }

  TUserRec own;
  TMagicEmotions magic{own};
  TPackManage manage;
  std::vector<QByteArray> sent;
};

}  // namespace

// A successful send returns true and hands out one packet of exactly TCmdMagicEmotion::Length
// bytes. The packet carries the receiver, the own nick without its <b> tags, the magic number and
// an empty MagicName. With LoginState -3 the send returns false and hands out nothing.
TEST_F(MagicEmotionTest, SendingToAFriendCarriesTheNumberAndTheCleanNicksAndNeedsASignIn)
{
  ASSERT_TRUE(magic.Send(kFriend, QStringLiteral("李四"), 3));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), TCmdMagicEmotion::Length);
  const auto cmd = TCmdMagicEmotion::Read(sent[0]);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Code, TCmdCode::CmdMagicEmotion);
  EXPECT_EQ(cmd->Receiver, kFriend);
  EXPECT_EQ(cmd->ReceiverName, QStringLiteral("李四"));
  EXPECT_EQ(cmd->NickName, QStringLiteral("张三"));
  EXPECT_EQ(cmd->MagicNo, 3);
  EXPECT_TRUE(cmd->MagicName.isEmpty());
  own.LoginState = -3;
  EXPECT_FALSE(magic.Send(kFriend, QStringLiteral("李四"), 3));
  EXPECT_EQ(sent.size(), 1u);
}

// SendMulti returns the number of packets sent and skips the entry for kOwn, so three members give
// two packets. The packets follow the members' order, and each carries CmdMultiMagicEmotion, the
// chat id and the magic number.
TEST_F(MagicEmotionTest, AMultiPersonChatSendsOnePerMemberButOneself)
{
  EXPECT_EQ(
      magic.SendMulti(
          QStringLiteral("M42"),
          {{kFriend, QStringLiteral("李四")}, {kOwn, QStringLiteral("张三")}, {kOther, QStringLiteral("王五")}}, 5),
      2);
  ASSERT_EQ(sent.size(), 2u);
  const TUserNo expected[] = {kFriend, kOther};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto cmd = TCmdMagicEmotion::Read(sent[i]);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Code, TCmdCode::CmdMultiMagicEmotion);
    EXPECT_EQ(cmd->ChatId, QStringLiteral("M42"));
    EXPECT_EQ(cmd->Receiver, expected[i]);
    EXPECT_EQ(cmd->MagicNo, 5);
  }
}

// Each of the four kinds of packet dispatched below raises exactly one signal, and each signal
// carries the values read from the packet.
TEST_F(MagicEmotionTest, AnswersAndArrivalsBecomeSignalsWithTheirTexts)
{
  std::vector<std::tuple<qint32, qint32, QString>> results;
  std::vector<std::tuple<qint32, QString, qint32, QString>> arrivals;
  std::vector<std::tuple<QString, qint32, QString>> multiResults;
  std::vector<std::tuple<QString, QString, qint32, QString>> multiArrivals;
  QObject::connect(&magic, &TMagicEmotions::resultArrived,
                   [&](qint32 to, qint32 r, const QString& t) { results.emplace_back(to, r, t); });
  QObject::connect(
      &magic, &TMagicEmotions::magicArrived,
      [&](qint32 from, const QString& n, qint32 no, const QString& m) { arrivals.emplace_back(from, n, no, m); });
  QObject::connect(&magic, &TMagicEmotions::multiResultArrived,
                   [&](const QString& c, qint32 r, const QString& t) { multiResults.emplace_back(c, r, t); });
  QObject::connect(&magic, &TMagicEmotions::multiMagicArrived,
                   [&](const QString& c, const QString& n, qint32 no, const QString& m) {
                     multiArrivals.emplace_back(c, n, no, m);
                   });
  // A server answer with MagicNoMoney raises resultArrived for the receiver, carrying the
  // insufficient-balance text.
  TAnsMagicEmotion ans;
  ans.Result = MagicNoMoney;
  ans.Receiver = kFriend;
  ans.ReceiverName = QStringLiteral("李四");
  manage.Dispatch(ans.Write());
  // A forwarded emoticon from the friend raises magicArrived with the sender, the nick, the number
  // and the name, and no result text.
  TCmdMagicEmotion fwd;
  fwd.Head.UserID = kFriend;
  fwd.NickName = QStringLiteral("李四");
  fwd.Receiver = kOwn;
  fwd.MagicNo = 2;
  fwd.MagicName = QStringLiteral("炸弹");
  manage.Dispatch(fwd.Write());
  // A multi-chat result with MagicSent gives the success text with the member's name in place of
  // an emoticon name.
  TMultiMagicEmotionResult multi;
  multi.Result = MagicSent;
  multi.ChatId = QStringLiteral("M42");
  multi.MemberName = QStringLiteral("王五");
  manage.Dispatch(multi.Write());
  // A multi-chat arrival raises multiMagicArrived with the chat id, the nick, the number and the
  // name.
  TCmdMultiMagicEmotionArrive arrive;
  arrive.ChatId = QStringLiteral("M42");
  arrive.NickName = QStringLiteral("王五");
  arrive.MagicNo = 4;
  arrive.MagicName = QStringLiteral("星星");
  manage.Dispatch(arrive.Write());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0],
            std::make_tuple(kFriend.value, MagicNoMoney, QStringLiteral("魔法表情发送失败, 余额不足请充值")));
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0], std::make_tuple(kFriend.value, QStringLiteral("李四"), 2, QStringLiteral("炸弹")));
  ASSERT_EQ(multiResults.size(), 1u);
  EXPECT_EQ(multiResults[0],
            std::make_tuple(QStringLiteral("M42"), MagicSent, QStringLiteral("魔法表情 王五 发送成功")));
  ASSERT_EQ(multiArrivals.size(), 1u);
  EXPECT_EQ(multiArrivals[0],
            std::make_tuple(QStringLiteral("M42"), QStringLiteral("王五"), 4, QStringLiteral("星星")));
}

// Results 0, 5, 6 and 7 each have a text of their own; any other value, negative ones included,
// falls back to an error-code text that shows the number. The name appears only in the success
// text.
TEST(MagicEmotionTexts, EveryResultHasAText)
{
  const std::pair<qint32, const char*> cases[] = {
      {0, "魔法表情 玫瑰 发送成功"},
      {5, "魔法表情发送失败, 该好友不在线"},
      {6, "魔法表情发送失败, 指定的魔法表情不存在"},
      {7, "魔法表情发送失败, 余额不足请充值"},
      {9, "魔法表情发送失败, 错误代码 9"},
      {-1, "魔法表情发送失败, 错误代码 -1"},
  };
  for (const auto& [result, text] : cases)
    EXPECT_EQ(TMagicEmotions::ResultText(result, QStringLiteral("玫瑰")), QString::fromUtf8(text)) << result;
  EXPECT_EQ(TMagicEmotions::ReceivedText(QStringLiteral("李四"), QStringLiteral("炸弹")),
            QStringLiteral("你收到来自 李四 的魔法表情 炸弹"));
  EXPECT_EQ(TMagicEmotions::MultiReceivedText(QStringLiteral("李四"), QStringLiteral("炸弹")),
            QStringLiteral("收到来自 李四 的魔法表情 炸弹"));
}

// An address is a pick when it contains a '|'. The number is the text from the eighth character up
// to the next bar, read as a qint32. Leading zeros and a minus sign are accepted, so
// "magic:/0003|" gives 3. Letters, an empty field, a bar earlier than that position, or a value
// too large for qint32 give no number.
TEST(MagicEmotionAddresses, APickIsTheNumberAfterSevenCharactersUpToTheBar)
{
  const struct {
    const char* address;
    bool pick;
    std::optional<qint32> number;
  } cases[] = {
      {"magic:/12|", true, 12},
      {"magic:/0003|玫瑰", true, 3},
      {"http://7|x|y", true, 7},
      {"magic:/-4|", true, -4},
      {"http://127.0.0.1:40080/magic/", false, std::nullopt},
      {"magic:/abc|", true, std::nullopt},
      {"magic:/|", true, std::nullopt},
      {"ab|cdefghij", true, std::nullopt},
      {"magic:/99999999999|", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const QString address = QString::fromUtf8(c.address);
    EXPECT_EQ(TMagicEmotions::IsPick(address), c.pick) << c.address;
    EXPECT_EQ(TMagicEmotions::PickedNumber(address), c.number) << c.address;
  }
  // The number is padded with zeros to four digits and kept whole when it is longer, then ".swf"
  // is appended to the base address.
  EXPECT_EQ(TMagicEmotions::MovieAddress(QStringLiteral("http://h/m/"), 7), QStringLiteral("http://h/m/0007.swf"));
  EXPECT_EQ(TMagicEmotions::MovieAddress(QStringLiteral("http://h/m/"), 12345), QStringLiteral("http://h/m/12345.swf"));
}
