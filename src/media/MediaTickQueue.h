// What the audio and video playout queues share: entries kept in the order of their sender-side ticks (an entry
// whose tick is already queued is dropped; past the cap the oldest goes), and the time until an entry is due: its
// tick's offset from the first tick of the run, plus the delay, minus the time passed since that first one came.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace zavMediaQueue {

// The position the entry took, or -1 when its tick was already queued.  TEntry has a quint32 `tick`.
template <class TEntry>
int InsertByTick(std::vector<TEntry>& queue, TEntry entry, int maxEntries)
{
  const quint32 tick = entry.tick;
  const auto later =
      std::find_if(queue.begin(), queue.end(), [tick](const TEntry& e) { return qint32(e.tick - tick) > 0; });
  if (std::any_of(queue.begin(), later, [tick](const TEntry& e) { return e.tick == tick; }))
    return -1;
  const auto at = queue.insert(later, std::move(entry));
  int pos = int(at - queue.begin());
  if (int(queue.size()) > maxEntries) {
    queue.erase(queue.begin());
    pos = std::max(0, pos - 1);
  }
  return pos;
}

// Milliseconds until due (negative: late).
inline qint64 DueIn(quint32 tick, quint32 base, int delay, quint32 localBase, quint32 now)
{
  return qint64(qint32(tick - base)) + delay - qint64(qint32(now - localBase));
}

}  // namespace zavMediaQueue
