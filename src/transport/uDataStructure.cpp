/*
 * Three chained hash tables and a time-windowed duplicate filter, none of which locks.
 * TNumHashList maps 32-bit keys to pointers and puts new nodes at the front of their bucket.
 * THashList adds a doubly linked list in insertion order on top of a TNumHashList that maps each
 * key to its entry. TStrHash maps text to int32. Each table keeps removed nodes on a singly linked
 * spare list, reuses them before allocating, and frees them only in its destructor. TSeenFilter
 * holds slots in a deque in arrival order, chains them per bucket by sequence number, and counts
 * keys per sender so CheckAndAdd can refuse keys that would break its limits.
 */
#include "uDataStructure.h"

#include <algorithm>

// --- TNumHashList ------------------------------------------------------------------------------------------

TNumHashList::TNumHashList(std::size_t bucketCount) : FBuckets(bucketCount ? bucketCount : 1, nullptr) {}

TNumHashList::~TNumHashList()
{
  // OnRemove is dropped first so that destruction hands no values to the owner's callback; Clear
  // then moves every node to the spare list, which is freed below.
  OnRemove = nullptr;
  Clear();
  while (FSpare) {
    TNode* next = FSpare->Next;
    delete FSpare;
    FSpare = next;
  }
}

// A reused node keeps its old Key and Next, so callers must set every field.
TNumHashList::TNode* TNumHashList::NewNode()
{
  if (FSpare) {
    TNode* node = FSpare;
    FSpare = node->Next;
    return node;
  }
  return new TNode{};
}

void TNumHashList::Recycle(TNode* node)
{
  node->Value = nullptr;
  node->Next = FSpare;
  FSpare = node;
}

void TNumHashList::Add(uint32_t key, void* value)
{
  TNode* node = NewNode();
  node->Key = key;
  node->Value = value;
  // The new node shadows older ones with the same key because Find stops at the first match. Get
  // then returns the newest value, and Remove takes the newest first.
  TNode*& head = FBuckets[key % FBuckets.size()];
  node->Next = head;
  head = node;
  ++FCount;
}

TNumHashList::TNode** TNumHashList::Find(uint32_t key)
{
  // Walking by link pointer lets Remove unlink a node without a previous pointer.
  TNode** link = &FBuckets[key % FBuckets.size()];
  while (*link && (*link)->Key != key)
    link = &(*link)->Next;
  return link;
}

bool TNumHashList::Get(uint32_t key, void*& value)
{
  TNode* node = *Find(key);
  if (!node)
    return false;
  value = node->Value;
  return true;
}

void TNumHashList::Remove(uint32_t key)
{
  TNode** link = Find(key);
  TNode* node = *link;
  if (!node)
    return;
  *link = node->Next;
  --FCount;
  // The node is already unlinked and counted out when OnRemove runs.
  if (OnRemove)
    OnRemove(node->Value);
  Recycle(node);
}

void TNumHashList::Clear()
{
  for (TNode*& head : FBuckets) {
    while (head) {
      TNode* node = head;
      head = node->Next;
      if (OnRemove)
        OnRemove(node->Value);
      Recycle(node);
    }
  }
  FCount = 0;
}

// --- THashList ---------------------------------------------------------------------------------------------

THashList::THashList(std::size_t bucketCount) : FIndex(bucketCount) {}

THashList::~THashList()
{
  Clear();
  while (FSpare) {
    TEntry* next = FSpare->Next;
    delete FSpare;
    FSpare = next;
  }
}

void THashList::Add(int32_t key, void* value)
{
  void* found = nullptr;
  // The cast to unsigned is one-to-one, so distinct keys stay distinct in the index. An existing
  // key keeps its entry and its place in the order.
  if (FIndex.Get(static_cast<uint32_t>(key), found)) {
    static_cast<TEntry*>(found)->Value = value;
    return;
  }
  TEntry* entry = FSpare;
  if (entry)
    FSpare = entry->Next;
  else
    entry = new TEntry{};
  entry->Key = key;
  entry->Value = value;
  entry->Prev = FTail;
  entry->Next = nullptr;
  if (FTail)
    FTail->Next = entry;
  else
    FHead = entry;
  FTail = entry;
  FIndex.Add(static_cast<uint32_t>(key), entry);
  ++FCount;
}

bool THashList::Get(int32_t key, void*& value)
{
  void* found = nullptr;
  if (!FIndex.Get(static_cast<uint32_t>(key), found))
    return false;
  value = static_cast<TEntry*>(found)->Value;
  return true;
}

bool THashList::SetValue(int32_t key, void* value)
{
  void* found = nullptr;
  if (!FIndex.Get(static_cast<uint32_t>(key), found))
    return false;
  static_cast<TEntry*>(found)->Value = value;
  return true;
}

bool THashList::Remove(int32_t key, void** value)
{
  void* found = nullptr;
  if (!FIndex.Get(static_cast<uint32_t>(key), found))
    return false;
  // The index drops the key before the entry is recycled, so no lookup can reach a spare entry.
  FIndex.Remove(static_cast<uint32_t>(key));
  auto* entry = static_cast<TEntry*>(found);
  if (value)
    *value = entry->Value;
  if (entry->Prev)
    entry->Prev->Next = entry->Next;
  else
    FHead = entry->Next;
  if (entry->Next)
    entry->Next->Prev = entry->Prev;
  else
    FTail = entry->Prev;
  entry->Value = nullptr;
  entry->Prev = nullptr;
  entry->Next = FSpare;
  FSpare = entry;
  --FCount;
  return true;
}

void THashList::Clear()
{
  FIndex.Clear();
  while (FHead) {
    TEntry* entry = FHead;
    FHead = entry->Next;
    entry->Value = nullptr;
    entry->Prev = nullptr;
    entry->Next = FSpare;
    FSpare = entry;
  }
  FTail = nullptr;
  FCount = 0;
}

// --- TStrHash ----------------------------------------------------------------------------------------------

TStrHash::TStrHash(std::size_t bucketCount) : FBuckets(bucketCount ? bucketCount : 1, nullptr) {}

TStrHash::~TStrHash()
{
  Clear();
  while (FSpare) {
    TItem* next = FSpare->Next;
    delete FSpare;
    FSpare = next;
  }
}

uint32_t TStrHash::Hash(std::string_view key)
{
  uint32_t h = 0;
  // Rotates left two bits and mixes in each byte. For "ab", 0 becomes 97; 97 rotated is 388, and
  // 388 xor 98 is 486.
  for (unsigned char c : key)
    h = ((h << 2) | (h >> 30)) ^ c;
  return h;
}

void TStrHash::Add(std::string_view key, int32_t value)
{
  TItem* item = FSpare;
  if (item)
    FSpare = item->Next;
  else
    item = new TItem{};
  item->Key.assign(key);  // a recycled item keeps its capacity
  item->Value = value;
  // Being at the front makes ValueOf and Remove find the newest duplicate first.
  TItem*& head = FBuckets[Bucket(key)];
  item->Next = head;
  head = item;
  ++FCount;
}

int32_t TStrHash::ValueOf(std::string_view key) const
{
  for (const TItem* item = FBuckets[Bucket(key)]; item; item = item->Next)
    if (item->Key == key)
      return item->Value;
  // A stored -1 reads the same as a missing key here; Contains tells them apart.
  return -1;
}

bool TStrHash::Contains(std::string_view key) const
{
  for (const TItem* item = FBuckets[Bucket(key)]; item; item = item->Next)
    if (item->Key == key)
      return true;
  return false;
}

void TStrHash::Remove(std::string_view key)
{
  for (TItem** link = &FBuckets[Bucket(key)]; *link; link = &(*link)->Next) {
    if ((*link)->Key == key) {
      TItem* item = *link;
      *link = item->Next;
      item->Next = FSpare;
      FSpare = item;
      --FCount;
      return;
    }
  }
}

void TStrHash::Clear()
{
  for (TItem*& head : FBuckets) {
    while (head) {
      TItem* item = head;
      head = item->Next;
      item->Next = FSpare;
      FSpare = item;
    }
  }
  FCount = 0;
}

// --- TSeenFilter -------------------------------------------------------------------------------------------

namespace {

inline uint64_t AddrPortOf(int32_t ip, uint16_t port)
{
  // The cast to unsigned before widening keeps a negative address from filling the high bits with
  // ones.
  return (uint64_t(static_cast<uint32_t>(ip)) << 16) | port;
}

}  // namespace

TSeenFilter::TSeenFilter(int64_t lifetimeMs) : TSeenFilter(lifetimeMs, TLimits{}) {}

// FHeads starts at 1024 and only Rehash doubles it, so the count stays a power of two, which the
// mask in BucketOf needs.
TSeenFilter::TSeenFilter(int64_t lifetimeMs, TLimits limits) : FLifetime(lifetimeMs), FLimits(limits), FHeads(1024, 0)
{}

std::size_t TSeenFilter::BucketOf(uint64_t addrPort, int32_t fragID) const
{
  uint64_t h = addrPort * 0x9E3779B97F4A7C15ull ^ (static_cast<uint32_t>(fragID) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h & (FHeads.size() - 1));
}

TSeenFilter::TSlot* TSeenFilter::Find(uint64_t addrPort, int32_t fragID, int64_t now)
{
  // Chains run from the newest key to the oldest: the walk ends at the first one expired or gone.
  for (uint64_t seq = FHeads[BucketOf(addrPort, fragID)]; seq > FFirst;) {
    // Sequence number s sits at index s - FFirst. Links store s + 1, so any link at or below
    // FFirst ends the chain.
    TSlot& slot = FSlots[seq - 1 - FFirst];
    // Chains run newest first and times never go back, so every slot after an expired one is
    // expired too.
    if (now - slot.Tick >= FLifetime)
      break;
    if (!slot.Dead && slot.AddrPort == addrPort && slot.FragID == fragID)
      return &slot;
    seq = slot.Next;
  }
  return nullptr;
}

void TSeenFilter::Release(uint64_t addrPort)
{
  const auto it = FSenders.find(addrPort);
  if (it == FSenders.end())
    return;
  --FLive;
  if (!it->second.Known)
    --FUnknown;
  if (--it->second.Count == 0)
    FSenders.erase(it);
}

void TSeenFilter::Expire(int64_t now)
{
  // The loop stops at the first live slot, and each pop advances FFirst so that the remaining
  // sequence numbers stay valid.
  while (!FSlots.empty() && now - FSlots.front().Tick >= FLifetime) {
    if (!FSlots.front().Dead)
      Release(FSlots.front().AddrPort);
    FSlots.pop_front();
    ++FFirst;
  }
}

void TSeenFilter::Rehash(std::size_t buckets)
{
  // Chains are rebuilt from oldest to newest, so each head ends at its newest slot.
  FHeads.assign(buckets, 0);
  for (std::size_t i = 0; i < FSlots.size(); ++i) {
    TSlot& slot = FSlots[i];
    uint64_t& head = FHeads[BucketOf(slot.AddrPort, slot.FragID)];
    slot.Next = head;
    head = FFirst + i + 1;
  }
}

TSeenFilter::TResult TSeenFilter::CheckAndAdd(int32_t ip, uint16_t port, int32_t fragID, int64_t now,
                                              const TKnownQuery& known)
{
  const uint64_t addrPort = AddrPortOf(ip, port);
  if (Find(addrPort, fragID, now))
    return TResult::Seen;
  Expire(now);
  // Dead slots still count toward Total until they expire.
  if (FSlots.size() >= FLimits.Total)
    return TResult::Full;
  auto [it, fresh] = FSenders.try_emplace(addrPort);
  TSender& sender = it->second;
  if (fresh)
    sender.Known = !known || known(ip, port);  // without a query every sender is known
  // A sender that would be refused as unknown is asked about again: it may have signed in since its first key (a
  // login is always sent before there is a session), and a client sends far fewer than a stranger's limit.
  if (!sender.Known && (sender.Count >= FLimits.PerUnknownSender || FUnknown >= FLimits.AllUnknown) && known &&
      known(ip, port)) {
    sender.Known = true;
    // Its keys leave the unknown total: a sender with 256 keys turns FUnknown 1000 into 744.
    FUnknown -= sender.Count;
  }
  const bool full = sender.Known ? sender.Count >= FLimits.PerKnownSender
                                 : sender.Count >= FLimits.PerUnknownSender || FUnknown >= FLimits.AllUnknown;
  if (full) {
    if (sender.Count == 0)
      FSenders.erase(it);
    return TResult::Full;
  }
  ++sender.Count;
  ++FLive;
  if (!sender.Known)
    ++FUnknown;
  // Buckets double when the slots reach twice their number. At 2048 slots and 1024 buckets, the
  // filter moves to 2048 buckets.
  if (FSlots.size() >= 2 * FHeads.size())
    Rehash(FHeads.size() * 2);
  uint64_t& head = FHeads[BucketOf(addrPort, fragID)];
  FSlots.push_back(TSlot{addrPort, now, head, fragID, false});
  // With FFirst 5 and the first slot just pushed, head becomes 6 and the slot sits at index 0.
  head = FFirst + FSlots.size();
  return TResult::New;
}

void TSeenFilter::Forget(int32_t ip, uint16_t port, int32_t fragID)
{
  const uint64_t addrPort = AddrPortOf(ip, port);
  // There is no lifetime check here; slots already dropped by Expire lie at or below FFirst and
  // end the walk.
  for (uint64_t seq = FHeads[BucketOf(addrPort, fragID)]; seq > FFirst;) {
    TSlot& slot = FSlots[seq - 1 - FFirst];
    if (!slot.Dead && slot.AddrPort == addrPort && slot.FragID == fragID) {
      slot.Dead = true;  // its place stays used until it expires
      Release(addrPort);
      return;
    }
    seq = slot.Next;
  }
}

void TSeenFilter::Clear()
{
  FSlots.clear();
  FFirst = 0;
  std::fill(FHeads.begin(), FHeads.end(), 0);
  FSenders.clear();
  FLive = 0;
  FUnknown = 0;
}
