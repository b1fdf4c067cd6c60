// Small hash tables of the transport.  None of them locks: their users do.  Removed nodes are kept for reuse,
// so a table whose size stays level allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The duplicate filter of the reliable channel: the fragments seen within the last lifetime milliseconds, keyed by
// sender address, sender port and FragID.  A key is remembered for the whole lifetime, however many other keys
// arrive meanwhile, so a resend that comes while resends can still come is always recognised.  Memory is bounded
// by limits: in all, per sender, and for senders the owner does not know (small, and a share of the whole, so a
// flood from strangers cannot crowd out known senders).  A key that would break a limit is refused (Full) rather
// than pushing out one still alive: its fragment is then dropped unacknowledged and its sender sends it again.
// Keys live in arrival order, so expiring walks only the expired ones; each check looks at one short chain.
class TSeenFilter {
public:
  enum class TResult { New, Seen, Full };
  struct TLimits {
    std::size_t Total = std::size_t(1) << 20;
    std::size_t PerKnownSender = std::size_t(1) << 19;
    std::size_t PerUnknownSender = 256;
    std::size_t AllUnknown = std::size_t(1) << 18;
  };
  // Asked once for a sender about to get its first key, and again whenever an unknown one would be refused.
  using TKnownQuery = std::function<bool(int32_t ip, uint16_t port)>;

  explicit TSeenFilter(int64_t lifetimeMs);
  TSeenFilter(int64_t lifetimeMs, TLimits limits);

  // Seen when the key is remembered (and alive at now); otherwise remembers it (New) or refuses it (Full).  Times
  // never go back.
  TResult CheckAndAdd(int32_t ip, uint16_t port, int32_t fragID, int64_t now, const TKnownQuery& known = {});
  // Forgets a key again (a fragment taken and then dropped must be taken when it comes again).
  void Forget(int32_t ip, uint16_t port, int32_t fragID);
  // Live keys (expired ones are counted until the next CheckAndAdd).
  std::size_t Count() const { return FLive; }
  std::size_t Senders() const { return FSenders.size(); }
  const TLimits& Limits() const { return FLimits; }
  void Clear();

private:
  struct TSlot {
    uint64_t AddrPort;  // address in the high half, port in the low
    int64_t Tick;
    uint64_t Next;  // sequence number + 1 of the next (older) key in the bucket chain, 0 at the end
    int32_t FragID;
    bool Dead;  // forgotten
  };
  struct TSender {
    std::size_t Count = 0;
    bool Known = false;
  };
  std::size_t BucketOf(uint64_t addrPort, int32_t fragID) const;
  TSlot* Find(uint64_t addrPort, int32_t fragID, int64_t now);
  void Expire(int64_t now);
  void Release(uint64_t addrPort);  // one key of the sender less
  void Rehash(std::size_t buckets);

  int64_t FLifetime;
  TLimits FLimits;
  std::deque<TSlot> FSlots;      // in arrival order; FSlots[0] has sequence number FFirst
  uint64_t FFirst = 0;           // sequence number of the oldest slot held
  std::vector<uint64_t> FHeads;  // bucket chains, newest first, by sequence number + 1
  std::unordered_map<uint64_t, TSender> FSenders;
  std::size_t FLive = 0;
  std::size_t FUnknown = 0;  // live keys of unknown senders
};
