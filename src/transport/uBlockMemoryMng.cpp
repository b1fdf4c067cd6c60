/*
 * Hands out reference-counted blocks. A request up to BlockSize takes a slot from a LIFO free
 * stack that Grow fills with chunks of 100 slots; a larger request gets its own malloc'd region.
 * Both kinds carry the 8-byte header just before the returned pointer. GetBlock, FreeBlock, AddRef
 * and the counters all take the pool's FLock, which also guards the free stack through its
 * Unlocked calls. TPoolBlock holds one reference and returns it through FreeBlock when it is
 * reset, reassigned or destroyed.
 */
#include "uBlockMemoryMng.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The layout is 4 + 1 + 3 bytes. The static_assert ties it to kHeaderSize, so the header and the
// 8-byte slot alignment stay in step.
struct TBlockHeader {
  int32_t RefCount;
  uint8_t FromHeap;
  uint8_t Reserved[3];
};
static_assert(sizeof(TBlockHeader) == TBlockMemoryMng::kHeaderSize);

// Steps back kHeaderSize bytes from the pointer handed to the caller. For a heap block this lands
// on the malloc'd address, which lets FreeBlock pass it to free().
inline TBlockHeader* HeaderOf(void* block)
{
  return reinterpret_cast<TBlockHeader*>(static_cast<unsigned char*>(block) - TBlockMemoryMng::kHeaderSize);
}

inline const TBlockHeader* HeaderOf(const void* block)
{
  return reinterpret_cast<const TBlockHeader*>(static_cast<const unsigned char*>(block) - TBlockMemoryMng::kHeaderSize);
}

}  // namespace

// --- TThreadStack ------------------------------------------------------------------------------------------

void TThreadStack::Push(void* value)
{
  std::lock_guard<std::mutex> guard(FLock);
  FItems.push_back(value);
}

bool TThreadStack::Pop(void*& value)
{
  std::lock_guard<std::mutex> guard(FLock);
  return PopUnlocked(value);
}

// LIFO order: the slot freed last is handed out first. On an empty stack the value is left
// untouched and false is returned.
bool TThreadStack::PopUnlocked(void*& value)
{
  if (FItems.empty())
    return false;
  value = FItems.back();
  FItems.pop_back();
  return true;
}

std::size_t TThreadStack::Count() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return FItems.size();
}

// --- TBlockMemoryMng ---------------------------------------------------------------------------------------

TBlockMemoryMng::TBlockMemoryMng(std::size_t blockSize)
    // Slots are kept 8-byte aligned so that a block may hold any of our records.
    : FBlockSize(blockSize), FSlotSize((blockSize + 7) / 8 * 8 + kHeaderSize)
{}

TBlockMemoryMng::~TBlockMemoryMng()
{
  // Heap blocks are not recorded by the pool, so only the chunks and the free list are released
  // here.
  std::lock_guard<std::mutex> guard(FLock);
  FFree.ClearUnlocked();
  FChunks.clear();
}

bool TBlockMemoryMng::Grow()
{
  // The array is value-initialized, so every header starts zeroed. With a block size of 100,
  // FSlotSize is (107 / 8) * 8 + 8 = 112, so one chunk is 100 * 112 = 11200 bytes.
  std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kGrowSlots * FSlotSize]());
  if (!chunk)
    return false;
  try {
    // Both reservations happen before any pointer is pushed. A failure then leaves the free stack
    // and FChunks unchanged. Afterwards neither push_back below can throw, and the free stack's
    // capacity covers every slot, so FreeBlock's push never allocates.
    FFree.Reserve(FSlotCount + kGrowSlots);
    FChunks.reserve(FChunks.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Pushed in reverse so that the first slots of a chunk are handed out first.
  for (std::size_t i = kGrowSlots; i-- > 0;)
    FFree.PushUnlocked(chunk.get() + i * FSlotSize + kHeaderSize);
  FChunks.push_back(std::move(chunk));
  FSlotCount += kGrowSlots;
  return true;
}

void* TBlockMemoryMng::GetBlock(std::size_t size)
{
  // The malloc'd region has room for the header in front. It is never pooled, so FreeBlock frees
  // it when its count reaches 0.
  if (size > FBlockSize) {
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    if (!raw)
      return nullptr;
    auto* header = reinterpret_cast<TBlockHeader*>(raw);
    header->RefCount = 1;
    header->FromHeap = 1;
    return raw + kHeaderSize;
  }
  std::lock_guard<std::mutex> guard(FLock);
  void* block = nullptr;
  if (!FFree.PopUnlocked(block)) {
    // Grow is called with FLock already held. It returns false when memory runs out.
    if (!Grow() || !FFree.PopUnlocked(block))
      return nullptr;
  }
  TBlockHeader* header = HeaderOf(block);
  header->RefCount = 1;
  header->FromHeap = 0;
  return block;
}

void TBlockMemoryMng::FreeBlock(void* block)
{
  if (!block)
    return;
  TBlockHeader* header = HeaderOf(block);
  std::lock_guard<std::mutex> guard(FLock);
  // A count at or below 0 means the block is not currently handed out, so nothing is changed.
  if (header->RefCount <= 0)
    return;
  if (--header->RefCount > 0)
    return;
  if (header->FromHeap)
    std::free(header);
  else
    FFree.PushUnlocked(block);  // capacity was reserved by Grow: no allocation
}

void TBlockMemoryMng::AddRef(void* block)
{
  if (!block)
    return;
  std::lock_guard<std::mutex> guard(FLock);
  ++HeaderOf(block)->RefCount;
}

std::size_t TBlockMemoryMng::SlotCount() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return FSlotCount;
}

std::size_t TBlockMemoryMng::FreeCount() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return FFree.Count();
}

bool TBlockMemoryMng::IsHeapBlock(const void* block)
{
  return HeaderOf(block)->FromHeap != 0;
}

int32_t TBlockMemoryMng::RefCount(const void* block)
{
  return HeaderOf(block)->RefCount;
}

// --- TPoolBlock --------------------------------------------------------------------------------------------

TPoolBlock& TPoolBlock::operator=(TPoolBlock&& other) noexcept
{
  // The self-assignment check matters: without it, Reset would release the very block being kept.
  if (this != &other) {
    Reset();
    FPool = other.FPool;
    FBlock = other.FBlock;
    other.FBlock = nullptr;
  }
  return *this;
}

void TPoolBlock::Reset()
{
  // FPool is null only for a default-constructed holder, which never holds a block.
  if (FBlock && FPool)
    FPool->FreeBlock(FBlock);
  FBlock = nullptr;
}
