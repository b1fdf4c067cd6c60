// Block pools and the small hash tables.
#include "uBlockMemoryMng.h"
#include "uDataStructure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// A request one byte over the pool's block size is served from the heap, so the slot count stays
// at zero until the first request that fits.
TEST(BlockPool, LargeRequestsComeFromTheHeap)
{
  TBlockMemoryMng pool(2048);
  void* big = pool.GetBlock(2049);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(TBlockMemoryMng::IsHeapBlock(big));
  std::memset(big, 0xAB, 2049);     // the whole size is usable
  EXPECT_EQ(pool.SlotCount(), 0u);  // the pool did not grow for it
  pool.FreeBlock(big);              // back to the heap (the sanitizer build checks it)

  void* small = pool.GetBlock(2048);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(TBlockMemoryMng::IsHeapBlock(small));
  // The first request that fits grows the pool by a step of 100 slots, each 2056 bytes, 8 more
  // than the 2048 the pool was built with.
  EXPECT_EQ(pool.SlotCount(), 100u);
  EXPECT_EQ(pool.SlotSize(), 2056u);
  pool.FreeBlock(small);
}

// Freeing the same slot twice leaves FreeCount at 100, and the next two GetBlock calls return
// different addresses, so the slot entered the free list only once.
TEST(BlockPool, SecondFreeOfAReturnedSlotDoesNothing)
{
  TBlockMemoryMng pool(24);
  void* a = pool.GetBlock(24);
  EXPECT_EQ(pool.FreeCount(), 99u);
  pool.FreeBlock(a);
  EXPECT_EQ(pool.FreeCount(), 100u);
  pool.FreeBlock(a);
  EXPECT_EQ(pool.FreeCount(), 100u);
  // And the slot is handed out once, not twice.
  void* b = pool.GetBlock(24);
  void* c = pool.GetBlock(24);
  EXPECT_NE(b, c);
  pool.FreeBlock(b);
  pool.FreeBlock(c);
}

TEST(BlockPool, ReferencesAndOwnedBlocks)
{
  TBlockMemoryMng pool(10);
  void* a = pool.GetBlock(10);
  // AddRef raises the count from 1 to 2, so the first FreeBlock only drops a reference and
  // FreeCount stays 99; the second FreeBlock returns the slot.
  pool.AddRef(a);
  EXPECT_EQ(TBlockMemoryMng::RefCount(a), 2);
  pool.FreeBlock(a);
  EXPECT_EQ(pool.FreeCount(), 99u);
  pool.FreeBlock(a);
  EXPECT_EQ(pool.FreeCount(), 100u);
  {
    // After the move only the destination holds the slot, so the two destructors at the end of the
    // scope return it once and FreeCount is back at exactly 100.
    TPoolBlock owned(pool, 10);
    ASSERT_TRUE(owned);
    EXPECT_EQ(pool.FreeCount(), 99u);
    TPoolBlock moved(std::move(owned));
    EXPECT_FALSE(owned);
  }
  EXPECT_EQ(pool.FreeCount(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.GetBlock(10)) % 8, 0u);  // slots suit any of our records
}

TEST(BlockPool, GrowsInStepsOf100AndReusesSlots)
{
  TBlockMemoryMng pool(64);
  std::vector<void*> blocks;
  for (int i = 0; i < 150; ++i)
    blocks.push_back(pool.GetBlock(64));
  // The 150 requests outgrow the first 100 slots once, giving 200; the set shows all 150 addresses
  // differ.
  EXPECT_EQ(pool.SlotCount(), 200u);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), 150u);
  for (void* b : blocks)
    pool.FreeBlock(b);
  for (int i = 0; i < 200; ++i)
    blocks.push_back(pool.GetBlock(64));
  // After all 150 are returned, 200 requests fit the 200 existing slots exactly.
  EXPECT_EQ(pool.SlotCount(), 200u);  // never shrinks, grows only when empty
}

TEST(BlockPool, ConcurrentUsersNeverShareABlock)
{
  TBlockMemoryMng pool(32);
  std::atomic<int> clashes{0};
  auto work = [&pool, &clashes](uint32_t tag) {
    for (int i = 0; i < 20000; ++i) {
      auto* p = static_cast<uint32_t*>(pool.GetBlock(32));
      // Words 0 and 7 are the first and last 4 bytes of the 32-byte block; the yield lets other
      // threads run before the check, so a changed word means two threads held one block at once.
      p[0] = tag;
      p[7] = tag;
      std::this_thread::yield();
      if (p[0] != tag || p[7] != tag)
        ++clashes;
      pool.FreeBlock(p);
    }
  };
  std::thread t1(work, 1u), t2(work, 2u), t3(work, 3u);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST(ThreadStack, LastInFirstOut)
{
  TThreadStack stack;
  int a = 0, b = 0;
  void* out = nullptr;
  // Pop reports false on an empty stack, both before any Push and after the two pointers come back
  // in reverse order.
  EXPECT_FALSE(stack.Pop(out));
  stack.Push(&a);
  stack.Push(&b);
  EXPECT_EQ(stack.Count(), 2u);
  ASSERT_TRUE(stack.Pop(out));
  EXPECT_EQ(out, &b);
  ASSERT_TRUE(stack.Pop(out));
  EXPECT_EQ(out, &a);
  EXPECT_FALSE(stack.Pop(out));
}

TEST(NumHashList, CollidingKeysAndRemoveEvents)
{
  TNumHashList list(10);
  std::vector<void*> removed;
  list.OnRemove = [&removed](void* v) { removed.push_back(v); };
  int v1 = 0, v2 = 0, v3 = 0;
  list.Add(3, &v1);
  list.Add(13, &v2);  // same bucket
  // This key checks the top of the unsigned key range.
  list.Add(0xFFFFFFFFu, &v3);
  void* out = nullptr;
  ASSERT_TRUE(list.Get(3, out));
  EXPECT_EQ(out, &v1);
  ASSERT_TRUE(list.Get(13, out));
  EXPECT_EQ(out, &v2);
  ASSERT_TRUE(list.Get(0xFFFFFFFFu, out));
  EXPECT_EQ(out, &v3);
  EXPECT_FALSE(list.Get(23, out));
  // For an absent key, Find still returns a pointer that can be dereferenced; it points to a null
  // value.
  EXPECT_EQ(*list.Find(23), nullptr);

  // OnRemove fires once for each entry actually removed. Remove(3) reports v1, the repeated
  // Remove(3) reports nothing, and Clear reports the two entries left, for a total of 3.
  list.Remove(3);
  EXPECT_EQ(removed, std::vector<void*>{&v1});
  EXPECT_FALSE(list.Get(3, out));
  EXPECT_TRUE(list.Get(13, out));
  list.Remove(3);  // absent: nothing
  EXPECT_EQ(removed.size(), 1u);
  list.Clear();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(list.Count(), 0u);
}

std::vector<int32_t> Keys(const THashList& list)
{
  std::vector<int32_t> keys;
  // The walk follows Next from Head, so the keys come out in the list's own order.
  for (auto* e = list.Head(); e; e = e->Next)
    keys.push_back(e->Key);
  return keys;
}

TEST(HashList, KeepsInsertionOrderThroughReplaceAndRemove)
{
  // Five keys in 4 buckets force at least one collision, and negative keys are among them.
  THashList list(4);
  int v[6] = {};
  for (int i = 0; i < 5; ++i)
    list.Add(i - 2, &v[i]);  // keys -2..2, colliding in 4 buckets
  list.Add(0, &v[5]);        // replace: keeps its place
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{-2, -1, 0, 1, 2}));
  void* out = nullptr;
  ASSERT_TRUE(list.Get(0, out));
  EXPECT_EQ(out, &v[5]);
  EXPECT_EQ(list.Count(), 5u);

  EXPECT_TRUE(list.Remove(0));
  EXPECT_TRUE(list.Remove(-2));
  // Removing 2, the last entry, moves Tail back to 1; a second Remove of the same key returns
  // false.
  EXPECT_TRUE(list.Remove(2));
  EXPECT_FALSE(list.Remove(2));
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{-1, 1}));
  EXPECT_EQ(list.Tail()->Key, 1);

  // SetValue only changes a key that already exists: for the absent key 7 it returns false and
  // adds nothing.
  EXPECT_FALSE(list.SetValue(7, &v[0]));
  EXPECT_FALSE(list.Get(7, out));
  EXPECT_TRUE(list.SetValue(1, &v[0]));
  ASSERT_TRUE(list.Get(1, out));
  EXPECT_EQ(out, &v[0]);

  list.Add(9, &v[1]);  // reuses a spare entry
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{-1, 1, 9}));
  list.Clear();
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Count(), 0u);
  list.Add(4, &v[2]);
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{4}));
}

TEST(StrHash, LookupRemoveAndDuplicates)
{
  TStrHash hash(256);
  EXPECT_EQ(hash.ValueOf("never"), -1);
  hash.Add("key", 5);
  EXPECT_EQ(hash.ValueOf("key"), 5);
  EXPECT_EQ(hash.ValueOf("KEY"), -1);  // case-sensitive
  hash.Remove("key");
  EXPECT_EQ(hash.ValueOf("key"), -1);
  EXPECT_EQ(hash.Count(), 0u);

  // Lookups and Remove reach the newer entry first, so removing "dup" uncovers the older value 1.
  hash.Add("dup", 1);
  hash.Add("dup", 2);  // no duplicate check; the newer one stands first
  EXPECT_EQ(hash.Count(), 2u);
  EXPECT_EQ(hash.ValueOf("dup"), 2);
  hash.Remove("dup");
  EXPECT_EQ(hash.ValueOf("dup"), 1);
  hash.Clear();
  EXPECT_EQ(hash.Count(), 0u);
  EXPECT_FALSE(hash.Contains("dup"));
}

TEST(StrHash, HashRotatesTwoBitsPerByte)
{
  EXPECT_EQ(TStrHash::Hash(""), 0u);
  EXPECT_EQ(TStrHash::Hash("a"), 0x61u);
  // Traced: "a" gives 0x61; "ab" shifts 0x61 left two bits to 0x184 and XORs 0x62, giving 0x1E6.
  EXPECT_EQ(TStrHash::Hash("ab"), (0x61u << 2) ^ 0x62u);
  // Bits leave at the top and come back at the bottom.
  EXPECT_EQ(TStrHash::Hash(std::string(17, '\xff')) & 3u, 3u ^ 0u);
}

TEST(SeenFilter, RemembersEveryKeyForItsLifetimeThroughGrowthAndForgetsItAfter)
{
  // A key is (address, port, id), and each id arrives at time id/100, so ids 1 to 20000 span times
  // 0 to 200.
  TSeenFilter seen(1000);
  // Far more keys than the first bucket table holds, from two senders, all alive together.
  for (int32_t id = 1; id <= 20000; ++id)
    ASSERT_EQ(seen.CheckAndAdd(1, 2, id, id / 100), TSeenFilter::TResult::New) << id;
  EXPECT_EQ(seen.CheckAndAdd(1, 3, 1, 200), TSeenFilter::TResult::New);   // the port is part of the key
  EXPECT_EQ(seen.CheckAndAdd(-1, 2, 1, 200), TSeenFilter::TResult::New);  // so is the address
  // These repeats at time 200 do not renew the keys. Key 1, added at 0, is New again at 1050,
  // which would not happen if it had been renewed to 200.
  for (int32_t id = 1; id <= 20000; ++id)
    ASSERT_EQ(seen.CheckAndAdd(1, 2, id, 200), TSeenFilter::TResult::Seen) << id;
  EXPECT_EQ(seen.Count(), 20002u);
  // A forgotten key is taken again; the others stay.
  seen.Forget(1, 2, 7);
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 7, 300), TSeenFilter::TResult::New);
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 8, 300), TSeenFilter::TResult::Seen);
  // Keys older than the lifetime are gone, younger ones stay: key 5099 came at 50, key 5100 at 51.
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 1, 1050), TSeenFilter::TResult::New);
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 5099, 1050), TSeenFilter::TResult::New);
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 5100, 1050), TSeenFilter::TResult::Seen);
  EXPECT_EQ(seen.CheckAndAdd(1, 2, 19999, 1050), TSeenFilter::TResult::Seen);
  // At 5000 every earlier key has expired, the newest having come at 1050.
  EXPECT_EQ(seen.CheckAndAdd(9, 9, 9, 5000), TSeenFilter::TResult::New);
  EXPECT_EQ(seen.Count(), 1u);
  EXPECT_EQ(seen.Senders(), 1u);
  seen.Clear();
  EXPECT_EQ(seen.Count(), 0u);
  EXPECT_EQ(seen.CheckAndAdd(9, 9, 9, 5000), TSeenFilter::TResult::New);
}

TEST(SeenFilter, RefusesRatherThanForgetALiveKey)
{
  TSeenFilter::TLimits limits;
  limits.Total = 100;
  limits.PerKnownSender = 60;
  limits.PerUnknownSender = 5;
  limits.AllUnknown = 15;
  TSeenFilter seen(1000, limits);
  std::set<int32_t> signedIn = {1};
  // The query is asked on each call, so a sender added to signedIn counts as known from its next
  // key on.
  const TSeenFilter::TKnownQuery known = [&signedIn](int32_t ip, uint16_t) { return signedIn.count(ip) != 0; };
  using R = TSeenFilter::TResult;
  for (int32_t id = 1; id <= 60; ++id)
    ASSERT_EQ(seen.CheckAndAdd(1, 1, id, 0, known), R::New);
  EXPECT_EQ(seen.CheckAndAdd(1, 1, 61, 0, known), R::Full) << "a known sender's own limit";
  for (int32_t id = 1; id <= 5; ++id)
    ASSERT_EQ(seen.CheckAndAdd(2, 1, id, 0, known), R::New);
  EXPECT_EQ(seen.CheckAndAdd(2, 1, 6, 0, known), R::Full) << "a stranger's limit";
  signedIn.insert(2);
  EXPECT_EQ(seen.CheckAndAdd(2, 1, 6, 0, known), R::New) << "signed in meanwhile";
  // Once sender 2 is known, its five earlier keys leave the strangers' share, so senders 3 to 5
  // can still add 15 keys.
  for (int32_t ip = 3; ip <= 5; ++ip)
    for (int32_t id = 1; id <= 5; ++id)
      ASSERT_EQ(seen.CheckAndAdd(ip, 1, id, 0, known), R::New);
  EXPECT_EQ(seen.CheckAndAdd(6, 1, 1, 0, known), R::Full) << "all strangers' share";
  for (int32_t id = 7; id <= 25; ++id)
    ASSERT_EQ(seen.CheckAndAdd(2, 1, id, 0, known), R::New);
  // Keys now total 60 from sender 1, 25 from sender 2 and 15 from senders 3 to 5, which is 100,
  // the Total limit.
  EXPECT_EQ(seen.CheckAndAdd(2, 1, 26, 0, known), R::Full) << "the limit in all";
  for (int32_t id = 1; id <= 60; ++id)
    ASSERT_EQ(seen.CheckAndAdd(1, 1, id, 999, known), R::Seen) << "nothing alive was pushed out";
  // Keys from time 0 are still alive at 999 and expire at 1000, which frees room for key 61.
  EXPECT_EQ(seen.CheckAndAdd(1, 1, 61, 1000, known), R::New) << "room once the old keys expire";
}

TEST(SeenFilter, SenderThatSignedInAfterItsFirstKeyIsNotHeldToStrangersShare)
{
  // A client's first fragment (its login) comes before it has a session, and it sends far fewer than a stranger's
  // limit while its keys live: once signed in, strangers filling their share must not shut it out.
  TSeenFilter::TLimits limits;
  limits.PerUnknownSender = 5;
  limits.AllUnknown = 10;
  TSeenFilter seen(1000, limits);
  std::set<int32_t> signedIn;
  const TSeenFilter::TKnownQuery known = [&signedIn](int32_t ip, uint16_t) { return signedIn.count(ip) != 0; };
  using R = TSeenFilter::TResult;
  for (int32_t ip = 1; ip <= 5; ++ip)
    ASSERT_EQ(seen.CheckAndAdd(ip, 1, 1, 0, known), R::New) << "logins";
  for (int32_t ip = 1; ip <= 5; ++ip)
    signedIn.insert(ip);
  for (int32_t ip = 100; ip <= 104; ++ip)
    ASSERT_EQ(seen.CheckAndAdd(ip, 1, 1, 0, known), R::New) << "strangers";
  // The five logins, taken while their senders were unknown, still fill half of the AllUnknown
  // share of 10.
  EXPECT_EQ(seen.CheckAndAdd(200, 1, 1, 0, known), R::Full) << "strangers' share is used up";
  // Each signed-in sender adds 99 more keys, far beyond PerUnknownSender, so the full strangers'
  // share does not bind it.
  for (int32_t id = 2; id <= 100; ++id)
    for (int32_t ip = 1; ip <= 5; ++ip)
      ASSERT_EQ(seen.CheckAndAdd(ip, 1, id, id, known), R::New) << "signed-in sender " << ip << ", key " << id;
}

}  // namespace
