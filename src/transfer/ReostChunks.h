// How a compressed desktop picture travels over the peer link, without sockets or threads.
//
// The sharer cuts a compressed picture of L bytes into n = ceil(L / 1024) PeerData chunks (index 1 … n, each with the
// picture's frame number, total length and size in its head); when n is 3 or more an end marker follows: index n,
// length 0.  The viewer collects the chunks of one picture at a time, asks again with PeerControl for chunks that
// a later chunk shows missing (at most every 100 ms each) and for the last one when the end marker comes without
// it, and hands out the picture once every chunk is in.  A chunk of a picture newer than the one being collected
// starts that picture (chunk 1 first, or any later chunk when chunk 1 was lost: the missing ones are then asked
// for); chunks of older pictures, and of pictures already whole, are ignored.  The sharer answers a PeerControl for its
// current picture with that chunk again.
//
// Every head from the other side is checked before anything is taken from it: chunk count within 1 … 1024, index
// within the count, length at most 1024 and exactly what the total leaves for that index, total length agreeing
// with the count, picture size within the pixel limit, and a chunk of the picture being collected agreeing with that
// picture's head.  What fails is dropped.
#pragma once

#include "ReostCodec.h"
#include "uPackPeer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zavReost {
constexpr int kChunkSize = 1024;
constexpr int kMaxChunks = 1024;
constexpr int kMaxPicture = kChunkSize * kMaxChunks;
constexpr int kRequestGapMs = 100;

// The number of chunks of a picture of this many bytes.
int ChunkCount(qint64 bytes);
// The bytes chunk index (1 … n) of a picture of total bytes carries; 0 past the end.
int ChunkLength(qint64 total, int index);

// The size a screen of this size is sent at: itself when within the pixel limit, else scaled down keeping its shape;
// both sides even.  An empty size for an empty screen.
QSize SentSize(QSize screen);
// Scales a bottom-up 24-bit picture (rows of stride bytes) to the destination size, nearest pixel, into dst
// (dst.width() × dst.height() × 3 bytes, rows without padding).
void ScalePicture(const uchar* src, QSize from, int stride, uchar* dst, QSize to);

// The heads the sharer sends for one compressed picture: the chunks, then the end marker when there are three or
// more.  Empty for an empty picture or one above 1024 chunks.
std::vector<TPeerHead> ChunkHeads(qint32 sharer, qint32 frame, QSize size, QByteArrayView picture);

// The sharer's copy of its current picture, for repeats (any thread).
class TReostRepeats {
public:
  void SetCurrent(qint32 sharer, qint32 frame, QSize size, QByteArray picture);
  // The chunk a PeerControl asks for, when it names the current picture and a chunk with data.
  std::optional<TPeerHead> Repeat(const TPeerHead& control) const;

private:
  mutable std::mutex lock_;
  qint32 sharer_ = 0;
  qint32 frame_ = -1;
  QSize size_;
  QByteArray picture_;
};

// The viewer's collector for one session (one thread at a time).
class TReostCollector {
public:
  struct TResult {
    std::vector<TPeerHead> controls;  // to send back
    bool complete = false;            // the picture below is whole
    QByteArray picture;
    QSize size;
    qint32 frame = 0;
    bool dropped = false;  // the head failed its checks
    int dataBytes = 0;     // bytes of picture data this chunk carried (0 for an end marker or a dropped head)
  };
  // clock: milliseconds, rising.
  explicit TReostCollector(std::function<qint64()> clock);

  // Whether a head may be taken at all (its own fields agree with each other and the limits).
  static bool HeadHolds(const TPeerHead& h);
  TResult Take(const TPeerHead& h);

private:
  TPeerHead Control(const TPeerHead& h, int index, qint32 total) const;
  void Start(const TPeerHead& h);

  std::function<qint64()> clock_;
  bool collecting_ = false;
  bool done_ = false;
  qint32 frame_ = 0;
  qint32 total_ = 0;
  int chunks_ = 0;
  QSize size_;
  qint32 lastDone_ = -1;  // frame number of the last whole picture
  QByteArray buffer_;
  std::vector<char> got_;
  std::vector<qint64> asked_;
  int missing_ = 0;
};
}  // namespace zavReost
