// Small hash tables of the transport.  None of them locks: their users do.  Removed nodes are kept for reuse,
// so a table whose size stays level allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Unsigned 32-bit keys to pointers, chained buckets; Add does not check for duplicates.
class TNumHashList {
public:
  struct TNode {
    uint32_t Key;
    void* Value;
    TNode* Next;
  };

  explicit TNumHashList(std::size_t bucketCount);
  ~TNumHashList();
  TNumHashList(const TNumHashList&) = delete;
  TNumHashList& operator=(const TNumHashList&) = delete;

  void Add(uint32_t key, void* value);
  // The link that points at the first node with the key, or at the empty end of its chain.
  TNode** Find(uint32_t key);
  bool Get(uint32_t key, void*& value);
  void Remove(uint32_t key);
  void Clear();
  std::size_t Count() const { return FCount; }

  // Called with the value of each node Remove or Clear deletes.
  std::function<void(void*)> OnRemove;

private:
  TNode* NewNode();
  void Recycle(TNode* node);

  std::vector<TNode*> FBuckets;
  TNode* FSpare = nullptr;
  std::size_t FCount = 0;
};

// Signed 32-bit keys to pointers, unique keys, kept in insertion order.
class THashList {
public:
  struct TEntry {
    TEntry* Prev;
    int32_t Key;
    void* Value;
    TEntry* Next;
  };

  explicit THashList(std::size_t bucketCount);
  ~THashList();
  THashList(const THashList&) = delete;
  THashList& operator=(const THashList&) = delete;

  // Replaces the value of an existing key (keeping its place) or appends a new entry at the tail.
  void Add(int32_t key, void* value);
  bool Get(int32_t key, void*& value);
  // Changes the value only when the key is present.
  bool SetValue(int32_t key, void* value);
  // Removes the key; the value is given back when asked for.
  bool Remove(int32_t key, void** value = nullptr);
  void Clear();
  std::size_t Count() const { return FCount; }
  TEntry* Head() const { return FHead; }
  TEntry* Tail() const { return FTail; }

private:
  TNumHashList FIndex;  // key -> entry
  TEntry* FHead = nullptr;
  TEntry* FTail = nullptr;
  TEntry* FSpare = nullptr;
  std::size_t FCount = 0;
};

// Text keys to int32 values; Add does not check for duplicates and puts new items at the front of their chain.
class TStrHash {
public:
  explicit TStrHash(std::size_t bucketCount);
  ~TStrHash();
  TStrHash(const TStrHash&) = delete;
  TStrHash& operator=(const TStrHash&) = delete;

  void Add(std::string_view key, int32_t value);
  // The value of the first matching key, or -1.
  int32_t ValueOf(std::string_view key) const;
  bool Contains(std::string_view key) const;
  // Removes the first match.
  void Remove(std::string_view key);
  void Clear();
  std::size_t Count() const { return FCount; }

  static uint32_t Hash(std::string_view key);

private:
  struct TItem {
    TItem* Next;
    std::string Key;
    int32_t Value;
  };
  std::size_t Bucket(std::string_view key) const { return Hash(key) % FBuckets.size(); }

  std::vector<TItem*> FBuckets;
  TItem* FSpare = nullptr;
  std::size_t FCount = 0;
};

// The duplicate filter of the reliable channel: the most recent fragments seen, keyed by sender address, sender
// port and FragID, forgotten oldest first.  Fixed storage, so checking and remembering never allocates; each
// operation looks at one short chain.
class TSeenFilter {
public:
  // Before a new key is remembered, the oldest is forgotten while more than limit keys are held, so the filter
  // holds between limit and limit + 1 keys once full.
  explicit TSeenFilter(std::size_t limit, std::size_t bucketCount = 16384);

  // True when the key is remembered already; otherwise remembers it and returns false.
  bool CheckAndAdd(int32_t ip, uint16_t port, int32_t fragID);
  // Forgets a key again (a fragment taken and then dropped must be taken when it comes again); its place in the
  // ring stays used until it is the oldest.
  void Forget(int32_t ip, uint16_t port, int32_t fragID);
  std::size_t Count() const { return FCount; }
  void Clear();

private:
  struct TSlot {
    uint64_t AddrPort;  // address in the high half, port in the low
    int32_t FragID;
    int32_t Next;  // next slot in the bucket chain, -1 at the end
  };
  std::size_t BucketOf(uint64_t addrPort, int32_t fragID) const;
  void ForgetOldest();

  std::size_t FLimit;
  std::vector<TSlot> FSlots;    // a ring of limit + 1 slots, oldest at FHead
  std::vector<int32_t> FHeads;  // bucket chains of slot indexes
  std::size_t FHead = 0;
  std::size_t FCount = 0;
};
