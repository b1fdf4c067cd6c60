// The window messages' definitions: what a sender posts is what the receiver reads, messages do not answer to
// another message's definition, foreign values that do not fit are refused, and addresses cannot be parameters.
#include "zavWindowMessageDefs.h"

#include "zavTestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Creates one QCoreApplication for every test in this binary. Deliver needs it for processEvents.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

struct TUserRecStandIn {};

// Records are passed by number, never by address.
static_assert(!TWindowMessageValue<TUserRecStandIn*>);
// An untyped address is refused just as a typed one is.
static_assert(!TWindowMessageValue<const void*>);
static_assert(!TWindowMessageValue<TUserRecStandIn>);
// Number types such as TUserNo and TCrowdNo, and bool, are accepted as message values.
static_assert(TWindowMessageValue<TUserNo> && TWindowMessageValue<TCrowdNo> && TWindowMessageValue<bool>);
// True only when TWindowMessageDef<1, T> can be named at all. This shows that a definition with a
// pointer parameter is rejected at compile time, not only at Post.
template <class T>
concept CanDefine = requires
{
  typename TWindowMessageDef<1, T>;
};
static_assert(!CanDefine<TUserRecStandIn*> && CanDefine<qint32>);

// Keeps every window message it receives.
class TSink : public QObject {
public:
  std::vector<std::unique_ptr<QEvent>> got;

protected:
  bool event(QEvent* e) override
  {
    // AsWindowMessage gives null for any other event, which then goes to QObject's own handling.
    const TWindowMessageEvent* m = AsWindowMessage(e);
    if (!m)
      return QObject::event(e);
    // Qt deletes a posted event after it is delivered, so a copy is kept rather than the pointer.
    got.push_back(std::make_unique<TWindowMessageEvent>(*m));
    return true;
  }
};

// Posts through post to a sink that lives only during this call. processEvents delivers the posted
// events before the sink is destroyed. The copies are handed back to the caller.
std::vector<std::unique_ptr<QEvent>> Deliver(const std::function<void(QObject*)>& post)
{
  TSink sink;
  post(&sink);
  QCoreApplication::processEvents();
  return std::move(sink.got);
}

TEST(WindowMessageDefs, WhatIsPostedIsWhatIsRead)
{
  const auto picks = Deliver([](QObject* to) {
    WmFriendPicked::Post(to, TUserNo(10002), true);
    WmFriendPicked::Post(to, TUserNo(10003), false);
  });
  ASSERT_EQ(picks.size(), 2u);
  const auto first = WmFriendPicked::Decode(picks[0].get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, TUserNo(10002));
  EXPECT_TRUE(first->second);
  const auto second = WmFriendPicked::Decode(picks[1].get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, TUserNo(10003));
  EXPECT_FALSE(second->second);

  const auto answers = Deliver([](QObject* to) {
    WmCrowdUserRemoved::Post(to, -1, TUserNo(10004));
    WmCrowdCreated::Post(to, TCrowdNo(500002));
    // 1 << 40 needs more than 32 bits, so it checks that the value is carried at full 64-bit
    // width.
    WmTokenAnswer::Post(to, qint64(1) << 40);
    WmConnectionLost::Post(to);
  });
  ASSERT_EQ(answers.size(), 4u);
  const auto removed = WmCrowdUserRemoved::Decode(answers[0].get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, -1);
  EXPECT_EQ(removed->second, TUserNo(10004));
  // Another message's definition does not read it, even with the same parameter types.
  EXPECT_FALSE(WmCrowdUserAdded::Decode(answers[0].get()));
  EXPECT_EQ(WmCrowdCreated::Decode(answers[1].get())->first, TCrowdNo(500002));
  EXPECT_EQ(WmTokenAnswer::Decode(answers[2].get())->first, qint64(1) << 40);
  EXPECT_TRUE(WmConnectionLost::Decode(answers[3].get()));
  EXPECT_FALSE(WmLoginRefused::Decode(answers[3].get()));
}

TEST(WindowMessageDefs, AGoneTargetIsSkipped)
{
  QPointer<QObject> gone;
  // A QPointer to nothing makes Post return false instead of posting.
  EXPECT_FALSE(WmRestore::Post(gone));
  EXPECT_FALSE(WmUserInfo::Post(nullptr, TUserNo(1), 0));
}

TEST(WindowMessageDefs, ForeignValuesThatDoNotFitAreRefused)
{
  struct TCase {
    const char* name;
    TLocalMessage message;
    bool read;
  };
  // Values that do not fit in 32 bits are refused rather than cut down. For example, 1 << 32 |
  // 10001 would become 10001 if only its low bits were kept. The last case carries a valid user
  // but a number that WmChatRequest does not own.
  const std::vector<TCase> cases{
      {"chat request", {1135, 10001, 1, {}}, true},
      {"chat request, offline", {1135, 10001, 0, {}}, true},
      {"user beyond 32 bits", {1135, qint64(1) << 32 | 10001, 1, {}}, false},
      {"negative beyond 32 bits", {1136, -(qint64(1) << 33), 0, {}}, false},
      {"favourite room", {1512, 7, 0, {}}, true},
      {"room beyond 32 bits", {1512, qint64(1) << 35, 0, {}}, false},
      {"another number", {1136, 10001, 0, {}}, false},
  };
  for (const TCase& c : cases) {
    // Each case is read by the definition whose number matches. Everything else, including the
    // foreign number, goes to WmChatRequest.
    const bool read = c.message.Msg == WmFavouriteRoom::Msg ? WmFavouriteRoom::Decode(c.message).has_value()
                                                            : WmChatRequest::Decode(c.message).has_value();
    EXPECT_EQ(read, c.read) << c.name;
  }
  const auto chat = WmChatRequest::Decode(TLocalMessage{1135, 10001, 5, {}});
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->second);  // any non-zero second parameter means online
}

TEST(WindowMessageDefs, ZavpostFramesCarryTheDefinedLayout)
{
  // QByteArrayLiteral keeps the explicit trailing zero as part of the payload.
  const TLocalMessage add = WmAddFriendRequest::Local(TUserNo(10005), {}, QByteArrayLiteral("nick\0"));
  EXPECT_EQ(add.Msg, 74);
  EXPECT_EQ(add.WParam, 10005);
  EXPECT_EQ(add.LParam, 0);
  EXPECT_EQ(WmAddFriendRequest::Decode(add)->first, TUserNo(10005));
  EXPECT_EQ(WmEnterRoom::Local(88).WParam, 88);
}

TEST(WindowMessageDefs, EveryNumberHasOneDefinition)
{
  const std::vector<int> numbers{WmCrowdCreated::Msg,      WmCrowdModified::Msg,  WmCrowdAdminAdded::Msg,
                                 WmCrowdAdminRemoved::Msg, WmCrowdUserAdded::Msg, WmCrowdUserRemoved::Msg,
                                 WmConnectionLost::Msg,    WmTokenAnswer::Msg,    WmLoginRefused::Msg,
                                 WmUserInfo::Msg,          WmFriendPicked::Msg,   WmAddFriendRequest::Msg,
                                 WmChatRequest::Msg,       WmVideoRequest::Msg,   WmRestore::Msg,
                                 WmFavouriteRoom::Msg,     WmRoomHallPing::Msg,   WmEnterRoom::Msg};
  // Two definitions sharing a number would collapse into one set entry and make the sizes differ.
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), numbers.size());
}

}  // namespace
