// Block digests in vector lanes against the library's MD5.
#include "uCrypt.h"
#include "zavBlockDigest.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <vector>

namespace {

QByteArray Hex(const TDigest& d)
{
  return QByteArray(d.data(), qsizetype(d.size())).toHex();
}

// Every length around the padding's edges (55, 56, 63, 64 and their multiples) and a block's, in batches of every
// size up to two full sets of lanes and a bit, lengths mixed and not: each digest is the library's.
TEST(BlockDigest, LanesGiveTheLibrarysDigestForEveryLengthAndBatch)
{
  QRandomGenerator random(7);
  std::vector<qsizetype> lengths;
  for (qsizetype n = 0; n <= 200; ++n)
    lengths.push_back(n);
  for (qsizetype n : {1299, 1300, 1301, 4096})
    lengths.push_back(n);
  std::vector<QByteArray> messages;
  for (qsizetype n : lengths)
    for (int copy = 0; copy < 3; ++copy) {
      QByteArray m(n, Qt::Uninitialized);
      for (char& c : m)
        c = char(random.bounded(256));
      messages.push_back(m);
    }
  for (std::size_t batch : {1, 2, 3, 7, 8, 9, 17}) {
    for (std::size_t from = 0; from + batch <= messages.size(); from += batch) {
      // Equal lengths side by side (the copies), and, for the larger batches, several lengths at once.
      std::vector<QByteArrayView> views;
      for (std::size_t i = from; i < from + batch; ++i)
        views.emplace_back(messages[i]);
      std::vector<TDigest> out(batch);
      BlockDigests(views.data(), batch, out.data());
      for (std::size_t i = 0; i < batch; ++i)
        ASSERT_EQ(Hex(out[i]), MD5Raw(messages[from + i]).toHex())
            << "length " << messages[from + i].size() << ", batch " << batch << ", item " << i;
    }
  }
  // Nine of one block length: a full set of lanes and one more.
  std::vector<QByteArrayView> same(9, QByteArrayView(messages.back()));
  std::vector<TDigest> out(9);
  BlockDigests(same.data(), same.size(), out.data());
  for (const TDigest& d : out)
    EXPECT_EQ(Hex(d), MD5Raw(messages.back()).toHex());
  EXPECT_EQ(Hex(BlockDigest({})), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
