// A nick name with markup: which bodies send it cleaned, and that every reader of them cleans it.  The sender of a
// one-to-one message or a magic emoticon cleans its own nick name; the others pass it on as given and leave the
// cleaning to the reader, so the bytes on the wire differ.
#include "uPackProtocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

const QString kMarked = QStringLiteral("<b>bob</b>\r\nsecond");
const QString kClean = QStringLiteral("bob");

struct TTextCase {
  std::string name;
  int offset;        // the nick name's text field
  bool sentCleaned;  // the writer cleans it
  std::function<QByteArray(const QString&)> write;
  std::function<QString(QByteArrayView)> read;  // empty QString when the packet is refused
};

void PrintTo(const TTextCase& c, std::ostream* os)
{
  *os << c.name;
}

template <class T>
TTextCase Nick(std::string name, int offset, bool sentCleaned, QString T::*field)
{
  return {std::move(name), offset, sentCleaned,
          [field](const QString& nick) {
            T body{};
            body.*field = nick;
            return body.Write();
          },
          [field](QByteArrayView packet) {
            const auto body = T::Read(packet);
            return body ? (*body).*field : QString();
          }};
}

std::string NameOf(const ::testing::TestParamInfo<TTextCase>& c)
{
  return c.param.name;
}

class TextRule : public ::testing::TestWithParam<TTextCase> {};

TEST_P(TextRule, MarkupIsCleanedWhereTheLayoutSaysAndAlwaysWhenRead)
{
  const TTextCase& c = GetParam();
  const QByteArray packet = c.write(kMarked);
  const QByteArray onWire = GbkFromText(c.sentCleaned ? kClean : kMarked);
  ASSERT_GT(packet.size(), c.offset + onWire.size());
  EXPECT_EQ(quint8(packet[c.offset]), onWire.size());
  EXPECT_EQ(packet.mid(c.offset + 1, onWire.size()), onWire);
  EXPECT_EQ(c.read(packet), kClean);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, TextRule,
    ::testing::Values(Nick<TCmdSingleChat>("SingleChat", 26, true, &TCmdSingleChat::NickName),
                      Nick<TCmdMagicEmotion>("MagicEmotion", 37, true, &TCmdMagicEmotion::NickName),
                      Nick<TCmdCrowdChat>("CrowdChat", 26, false, &TCmdCrowdChat::NickName),
                      Nick<TCmdMultiChat>("MultiChat", 22, false, &TCmdMultiChat::NickName),
                      Nick<TCmdMultiMagicEmotionArrive>("MultiMagicArrive", 37, false,
                                                        &TCmdMultiMagicEmotionArrive::NickName),
                      Nick<TCmdAddFriend>("AddFriend", 26, false, &TCmdAddFriend::NickName),
                      Nick<TCmdSendValidate>("SendValidate", 26, false, &TCmdSendValidate::NickName),
                      Nick<TCmdVideoRequest>("VideoRequest", 49, false, &TCmdVideoRequest::NickName)),
    NameOf);

}  // namespace
