// Stored messages against zavserver as a separate process: a receiver that reads slowly and drops what overflows
// its socket still gets every one; one that vanishes mid-way gets the rest at its next sign-in; and what the server
// acknowledged survives the server being killed.
#include "zavServerStore.h"
#include "zavTestClient.h"

#include "uPackMessages.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace zav::e2e;

namespace {

const TUserNo kA{10001}, kB{10002};

// The texts of the stored messages the client has received so far (taken from its inbox).
std::vector<QByteArray> TakeTexts(TTestClient& c)
{
  std::vector<QByteArray> out;
  for (const QByteArray& p : c.takeAll(TCmdCode::AnsOfflineMsg))
    if (const auto m = TAnsOfflineMsg::Read(p))
      out.push_back(m->Html);
  return out;
}

// A receiver that keeps only a few datagrams and reads four at a time with pauses.
constexpr TReadPace kSlowReader{4096, 4, 20};
constexpr int kStored = 300;
// Generous bound for a whole delivery to a slow reader; reaching it is a failure.
constexpr int kDeliveryWaitMs = 120'000;

class OfflineE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    ASSERT_TRUE(server->seedDemo());
  }

  // Stores messages for B from A while the server is not running.
  void store(int count)
  {
    zav::server::TServerStore s;
    ASSERT_TRUE(s.open(server->dataDir())) << s.errorText().toStdString();
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(s.putOffline({0, kB, kA, 45000.5, "stored " + QByteArray::number(i)}));
  }

  std::unique_ptr<TTestClient> signedIn(TUserNo user, TReadPace pace = {}) const
  {
    auto c = std::make_unique<TTestClient>(server->tokenPort(), server->imPort(), pace);
    EXPECT_TRUE(c->signIn(user)) << user.value;
    return c;
  }

  // Collects texts from the client until the set holds want of them or the deadline passes; every text received
  // is appended to all.
  static void collect(TTestClient& c, size_t want, std::vector<QByteArray>& all, int waitMs = kDeliveryWaitMs)
  {
    QDeadlineTimer deadline(waitMs);
    std::set<QByteArray> distinct(all.begin(), all.end());
    while (distinct.size() < want && !deadline.hasExpired()) {
      c.waitFor(TCmdCode::CmdServerClose, 50);  // never comes: a pause that wakes with the inbox
      for (const QByteArray& t : TakeTexts(c)) {
        all.push_back(t);
        distinct.insert(t);
      }
    }
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
};

TEST_F(OfflineE2E, ASlowReaderThatDropsWhatOverflowsGetsEveryStoredMessageOnce)
{
  store(kStored);
  ASSERT_TRUE(server->start());
  auto b = signedIn(kB, kSlowReader);
  b->send(b->headOnly(TCmdCode::CmdGetOfflineMsg));
  std::vector<QByteArray> all;
  collect(*b, kStored, all);
  EXPECT_EQ(std::set<QByteArray>(all.begin(), all.end()).size(), size_t(kStored));
  EXPECT_EQ(all.size(), size_t(kStored)) << "no duplicates";
  // Everything was acknowledged, so nothing is left for the next sign-in.
  b->vanish();
  auto again = signedIn(kB);
  again->send(again->headOnly(TCmdCode::CmdGetOfflineMsg));
  EXPECT_FALSE(again->waitFor(TCmdCode::AnsOfflineMsg, 1000));
}

TEST_F(OfflineE2E, AReaderThatVanishesMidWayGetsTheRestAtItsNextSignIn)
{
  store(kStored);
  ASSERT_TRUE(server->start());
  auto b = signedIn(kB, kSlowReader);
  b->send(b->headOnly(TCmdCode::CmdGetOfflineMsg));
  QDeadlineTimer deadline(kDeliveryWaitMs);
  while (b->count(TCmdCode::AnsOfflineMsg) < kStored / 4 && !deadline.hasExpired())
    b->waitFor(TCmdCode::CmdServerClose, 20);
  b->vanish();
  const std::vector<QByteArray> before = TakeTexts(*b);
  ASSERT_GE(before.size(), size_t(kStored / 4));
  ASSERT_LT(before.size(), size_t(kStored)) << "vanished mid-way";

  auto again = signedIn(kB);
  again->send(again->headOnly(TCmdCode::CmdGetOfflineMsg));
  std::vector<QByteArray> after;
  collect(*again, kStored - before.size(), after);
  std::vector<QByteArray> all = before;
  all.insert(all.end(), after.begin(), after.end());
  EXPECT_EQ(std::set<QByteArray>(all.begin(), all.end()).size(), size_t(kStored)) << "every one arrived";
  EXPECT_EQ(all.size(), size_t(kStored)) << "none twice";
}

TEST_F(OfflineE2E, WhatTheServerAcknowledgedSurvivesAKill)
{
  ASSERT_TRUE(server->start());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto a = signedIn(kA);
    std::vector<QByteArray> burst;
    std::set<QByteArray> texts;
    for (int i = 0; i < 20; ++i) {
      TCmdSingleChat m;
      m.Head = a->head();
      m.NickName = QStringLiteral("nick");
      m.SendTime = QDateTime(QDate(2024, 5, 1), QTime(12, 30));
      m.Receiver = kB;
      m.Html = "round " + QByteArray::number(round) + " message " + QByteArray::number(i);
      burst.push_back(m.Write());
      texts.insert(m.Html);
    }
    ASSERT_TRUE(a->sendAcknowledged(burst));
    ASSERT_TRUE(server->crash());
    a->vanish();
    ASSERT_TRUE(server->start());

    auto b = signedIn(kB);
    b->send(b->headOnly(TCmdCode::CmdGetOfflineMsg));
    std::vector<QByteArray> got;
    collect(*b, texts.size(), got, kAnswerWaitMs);
    const std::set<QByteArray> arrived(got.begin(), got.end());
    EXPECT_EQ(arrived.size(), texts.size()) << "acknowledged messages lost";
    EXPECT_TRUE(std::includes(texts.begin(), texts.end(), arrived.begin(), arrived.end()));
    // Signed out, so the next round's messages are stored again.
    TCmdStatus out;
    out.Code = TCmdCode::CmdChangeState;
    out.Head = b->head();
    out.Status = StatusOffline;
    b->send(out.Write());
    ASSERT_TRUE(b->waitFor(TCmdCode::AnsChangeState));
  }
}

}  // namespace
