// A thread-safe pool of fixed-size memory blocks, grown 100 slots at a time and never shrunk, so that steady
// traffic allocates nothing.  Each block handed out is preceded by an 8-byte header: an int32 reference count and
// a one-byte flag telling whether the block came from the general heap (requests larger than BlockSize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A stack of pointers with its own lock.  Push never allocates while the stack stays within the capacity it
// has reached before.
class TThreadStack {
public:
  void Push(void* value);
  bool Pop(void*& value);
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  std::size_t Count() const;

  // The same operations for a caller that guards the stack with a lock of its own.
  void PushUnlocked(void* value) { FItems.push_back(value); }
  bool PopUnlocked(void*& value);
  void Reserve(std::size_t count) { FItems.reserve(count); }
  void ClearUnlocked() { FItems.clear(); }

private:
  mutable std::mutex FLock;
  std::vector<void*> FItems;
};

class TBlockMemoryMng {
public:
  explicit TBlockMemoryMng(std::size_t blockSize);
  ~TBlockMemoryMng();
  TBlockMemoryMng(const TBlockMemoryMng&) = delete;
  TBlockMemoryMng& operator=(const TBlockMemoryMng&) = delete;

  // A block of at least size bytes with a reference count of 1; nullptr when memory runs out.
  void* GetBlock(std::size_t size);
  // Drops one reference; at zero the block goes back to the pool (or to the heap for a large block).
  // A block whose count is already 0 is left alone, so a second FreeBlock of a pool block not yet handed out
  // again does nothing.  Prefer TPoolBlock, which makes a second release impossible.
  void FreeBlock(void* block);
  // Adds a reference to a block handed out by this pool.
  void AddRef(void* block);

  std::size_t BlockSize() const { return FBlockSize; }
  std::size_t SlotSize() const { return FSlotSize; }
  std::size_t SlotCount() const;
  std::size_t FreeCount() const;
  // True when the block came from the general heap rather than a pool slot.
  static bool IsHeapBlock(const void* block);
  static int32_t RefCount(const void* block);

  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kGrowSlots = 100;

private:
  bool Grow();

  mutable std::mutex FLock;
  std::vector<std::unique_ptr<unsigned char[]>> FChunks;
  TThreadStack FFree;
  std::size_t FBlockSize;
  std::size_t FSlotSize;
  std::size_t FSlotCount = 0;
};

// Owns one reference to a pool block and releases it once.
class TPoolBlock {
public:
  TPoolBlock() = default;
  TPoolBlock(TBlockMemoryMng& pool, std::size_t size) : FPool(&pool), FBlock(pool.GetBlock(size)) {}
  ~TPoolBlock() { Reset(); }
  TPoolBlock(TPoolBlock&& other) noexcept : FPool(other.FPool), FBlock(other.FBlock) { other.FBlock = nullptr; }
  TPoolBlock& operator=(TPoolBlock&& other) noexcept;
  TPoolBlock(const TPoolBlock&) = delete;
  TPoolBlock& operator=(const TPoolBlock&) = delete;

  void* Get() const { return FBlock; }
  explicit operator bool() const { return FBlock != nullptr; }
  void Reset();

private:
  TBlockMemoryMng* FPool = nullptr;
  void* FBlock = nullptr;
};
