// Offers that arrive before the friend list: kept, then decided by it.
#include "TransmitFileUnit.h"
#include "uCrypt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

// The offering friend, and the user whose list receives the offers.
const TUserNo kSender{10001}, kOwn{10002};

QByteArray OfferFrom(TUserNo sender, const QString& name)
{
  TCmdFileRequest r;
  r.Head.UserID = sender;
  r.Sender = sender;
  r.Receiver = kOwn;
  r.FileName = name;
  r.FileSize = 1000;
  r.FileId = FileIdOf(name, r.FileSize);
  // The key is built from both user numbers and the file id, ending in 7.
  r.TransferKey = QStringLiteral("%1_%2_%3_7").arg(sender.value).arg(kOwn.value).arg(r.FileId);
  return r.Write();
}

TEST(HeldOffers, OffersBeforeTheFriendListAreDecidedOnceItArrives)
{
  static int argc = 1;
  static char name[] = "tst";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance())
    new QCoreApplication(argc, argv);  // lives as long as the test program
  QTemporaryDir dir;
  const struct {
    const char* name;
    bool wait;
    bool friendly;
    bool offeredAtOnce;
    bool offeredOnceKnown;
  } cases[] = {
      {"a friend, list awaited", true, true, false, true},
      {"a stranger, list awaited", true, false, false, false},
      {"a friend, list not awaited", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTransferEnv env;
    env.head = [] {
      THeadFields h;
      h.UserID = kOwn;
      return h;
    };
    env.send = [](const QByteArray&) {};
    env.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    env.relayPort = 9;  // nobody answers there
    env.incomingDir = dir.filePath(QString::fromUtf8(c.name));
    // Captures the case by reference, and the loop variable outlives the manager made in the same
    // iteration; only kSender counts as a friend, and only in friendly cases.
    env.isFriend = [&c](TUserNo u) { return c.friendly && u == kSender; };
    env.waitForFriends = c.wait;
    TTransmitFileManage files(env);
    QStringList offered;
    QObject::connect(&files, &TTransmitFileManage::offerArrived,
                     [&offered](const TFileOffer& o) { offered << o.fileName; });
    files.DoCmdFileRequest(OfferFrom(kSender, QStringLiteral("a.bin")));
    // While the list is awaited nothing is offered yet, whoever sent it; otherwise the friend's
    // offer shows at once.
    EXPECT_EQ(offered.size() == 1, c.offeredAtOnce);
    files.FriendsKnown();
    files.FriendsKnown();  // a later change of the list offers nothing twice
    // The stranger's held offer never shows, even once the list is known; the friend's shows
    // exactly once in both waiting modes.
    EXPECT_EQ(offered, c.offeredOnceKnown ? QStringList{QStringLiteral("a.bin")} : QStringList{});
  }
}

}  // namespace
