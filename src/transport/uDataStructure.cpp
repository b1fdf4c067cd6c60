#include "uDataStructure.h"

#include <algorithm>

// --- TNumHashList ------------------------------------------------------------------------------------------

TNumHashList::TNumHashList(std::size_t bucketCount) : FBuckets(bucketCount ? bucketCount : 1, nullptr) {}

TNumHashList::~TNumHashList()
{
  OnRemove = nullptr;
  Clear();
  while (FSpare) {
    TNode* next = FSpare->Next;
    delete FSpare;
    FSpare = next;
  }
}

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
  TNode*& head = FBuckets[key % FBuckets.size()];
  node->Next = head;
  head = node;
  ++FCount;
}

TNumHashList::TNode** TNumHashList::Find(uint32_t key)
{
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

TSeenFilter::TSeenFilter(std::size_t limit, std::size_t bucketCount)
    : FLimit(limit), FSlots(limit + 1), FHeads(bucketCount ? bucketCount : 1, -1)
{}

std::size_t TSeenFilter::BucketOf(uint64_t addrPort, int32_t fragID) const
{
  uint64_t h = addrPort * 0x9E3779B97F4A7C15ull ^ (static_cast<uint32_t>(fragID) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h % FHeads.size());
}

bool TSeenFilter::CheckAndAdd(int32_t ip, uint16_t port, int32_t fragID)
{
  const uint64_t addrPort = (uint64_t(static_cast<uint32_t>(ip)) << 16) | port;
  const std::size_t bucket = BucketOf(addrPort, fragID);
  for (int32_t i = FHeads[bucket]; i >= 0; i = FSlots[static_cast<std::size_t>(i)].Next) {
    const TSlot& slot = FSlots[static_cast<std::size_t>(i)];
    if (slot.AddrPort == addrPort && slot.FragID == fragID)
      return true;
  }
  if (FCount > FLimit)
    ForgetOldest();
  const std::size_t index = (FHead + FCount) % FSlots.size();
  FSlots[index] = TSlot{addrPort, fragID, FHeads[bucket]};
  FHeads[bucket] = static_cast<int32_t>(index);
  ++FCount;
  return false;
}

void TSeenFilter::Forget(int32_t ip, uint16_t port, int32_t fragID)
{
  const uint64_t addrPort = (uint64_t(static_cast<uint32_t>(ip)) << 16) | port;
  for (int32_t* link = &FHeads[BucketOf(addrPort, fragID)]; *link >= 0;
       link = &FSlots[static_cast<std::size_t>(*link)].Next) {
    TSlot& slot = FSlots[static_cast<std::size_t>(*link)];
    if (slot.AddrPort == addrPort && slot.FragID == fragID) {
      *link = slot.Next;
      return;
    }
  }
}

void TSeenFilter::ForgetOldest()
{
  const TSlot& oldest = FSlots[FHead];
  int32_t* link = &FHeads[BucketOf(oldest.AddrPort, oldest.FragID)];
  while (*link >= 0 && static_cast<std::size_t>(*link) != FHead)
    link = &FSlots[static_cast<std::size_t>(*link)].Next;
  if (*link >= 0)
    *link = oldest.Next;
  FHead = (FHead + 1) % FSlots.size();
  --FCount;
}

void TSeenFilter::Clear()
{
  std::fill(FHeads.begin(), FHeads.end(), -1);
  FHead = 0;
  FCount = 0;
}
