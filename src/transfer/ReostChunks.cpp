/*
 * Cuts a picture into fixed-size chunks, scales a screen picture down within a pixel limit, and
 * puts chunks back together on the receiving side. ChunkHeads gives the sharer's Data heads.
 * TReostRepeats keeps the latest picture under its lock, so a viewer's Control head naming a chunk
 * gets that chunk again. TReostCollector checks each Data head and fills a buffer for one frame at
 * a time. It answers gaps with Control heads, spaced by its clock, and reports the whole picture
 * once every chunk is in.
 */
#include "ReostChunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zavReost {

// Rounds up, so two chunk sizes plus one byte give 3 chunks; zero or negative sizes give none.
int ChunkCount(qint64 bytes)
{
  return bytes <= 0 ? 0 : int((bytes + kChunkSize - 1) / kChunkSize);
}

// Indices are 1-based. The last chunk gets the remainder, and any index past the end gives 0.
int ChunkLength(qint64 total, int index)
{
  if (index < 1) {
    return 0;
  }
  const qint64 rest = total - qint64(index - 1) * kChunkSize;
  return rest <= 0 ? 0 : int(std::min<qint64>(kChunkSize, rest));
}

// Screens narrower or lower than 2 pixels give an empty size. Within the limit, sides only drop to
// even numbers, so a 5x3 screen becomes 4x2.
QSize SentSize(QSize screen)
{
  if (screen.width() < 2 || screen.height() < 2) {
    return {};
  }
  const qint64 pixels = qint64(screen.width()) * screen.height();
  int w = screen.width();
  int h = screen.height();
  if (pixels > TMarloXVIDReostClass::kMaxPixels) {
    // One factor for both sides keeps the aspect ratio while bringing the area to about the limit.
    const double f = std::sqrt(double(TMarloXVIDReostClass::kMaxPixels) / double(pixels));
    w = int(screen.width() * f);
    h = int(screen.height() * f);
  }
  w &= ~1;
  h &= ~1;
  // Rounding can still leave the area over the limit. Each pass takes 2 off the width and
  // recomputes an even height from the screen's aspect.
  while (qint64(w) * h > TMarloXVIDReostClass::kMaxPixels) {
    w -= 2;
    h = int(qint64(w) * screen.height() / screen.width()) & ~1;
  }
  return w >= 2 && h >= 2 ? QSize(w, h) : QSize();
}

// Nearest-neighbour scaling of 3-byte pixels. Source rows are stride apart, and destination rows
// are packed at to.width()*3 bytes.
void ScalePicture(const uchar* src, QSize from, int stride, uchar* dst, QSize to)
{
  const int dw = to.width(), dh = to.height();
  if (from == to) {
    for (int y = 0; y < dh; ++y) {
      std::memcpy(dst + qsizetype(y) * dw * 3, src + qsizetype(y) * stride, size_t(dw) * 3);
    }
    return;
  }
  // Byte offsets of the source column for each output column. Going from width 4 to 2, columns 0
  // and 1 read offsets 0 and 6.
  std::vector<int> xs(size_t(std::max(dw, 0)));
  for (int x = 0; x < dw; ++x) {
    xs[size_t(x)] = int(qint64(x) * from.width() / dw) * 3;
  }
  for (int y = 0; y < dh; ++y) {
    const uchar* row = src + qsizetype(qint64(y) * from.height() / dh) * stride;
    uchar* out = dst + qsizetype(y) * dw * 3;
    for (int x = 0; x < dw; ++x) {
      const uchar* p = row + xs[size_t(x)];
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out += 3;
    }
  }
}

std::vector<TPeerHead> ChunkHeads(qint32 sharer, qint32 frame, QSize size, QByteArrayView picture)
{
  const int n = ChunkCount(picture.size());
  // Empty pictures and pictures over kMaxChunks give no heads.
  if (n == 0 || n > kMaxChunks) {
    return {};
  }
  std::vector<TPeerHead> heads;
  heads.reserve(size_t(n) + 1);
  TPeerHead h;
  h.Kind = TPeerKind::Data;
  h.Receiver = 0;
  h.Sender = sharer;
  h.Chunks = n;
  h.TotalLength = qint32(picture.size());
  h.Width = size.width();
  h.Height = size.height();
  h.Frame = frame;
  for (int i = 1; i <= n; ++i) {
    h.ChunkIndex = i;
    h.DataLength = ChunkLength(picture.size(), i);
    h.Payload = picture.sliced(qsizetype(i - 1) * kChunkSize, h.DataLength).toByteArray();
    heads.push_back(h);
  }
  // With three or more chunks, a zero-length head repeating the last index follows. A collector
  // that missed earlier chunks learns from it which ones to ask for.
  if (n >= 3) {
    h.ChunkIndex = n;
    h.DataLength = 0;
    h.Payload.clear();
    heads.push_back(h);
  }
  return heads;
}

void TReostRepeats::SetCurrent(qint32 sharer, qint32 frame, QSize size, QByteArray picture)
{
  const std::lock_guard g(lock_);
  sharer_ = sharer;
  frame_ = frame;
  size_ = size;
  picture_ = std::move(picture);
}

std::optional<TPeerHead> TReostRepeats::Repeat(const TPeerHead& control) const
{
  const std::lock_guard g(lock_);
  if (control.Kind != TPeerKind::Control || picture_.isEmpty() || control.Frame != frame_) {
    return std::nullopt;
  }
  // Serves only the current frame; an index outside the picture gives length 0 and no head.
  const int length = ChunkLength(picture_.size(), control.ChunkIndex);
  if (length <= 0) {
    return std::nullopt;
  }
  TPeerHead h;
  h.Kind = TPeerKind::Data;
  h.Receiver = control.Sender;
  h.Sender = sharer_;
  h.Chunks = ChunkCount(picture_.size());
  h.ChunkIndex = control.ChunkIndex;
  h.DataLength = length;
  h.TotalLength = qint32(picture_.size());
  h.Width = size_.width();
  h.Height = size_.height();
  h.Frame = frame_;
  h.Payload = picture_.mid(qsizetype(control.ChunkIndex - 1) * kChunkSize, length);
  return h;
}

TReostCollector::TReostCollector(std::function<qint64()> clock) : clock_(std::move(clock)) {}

bool TReostCollector::HeadHolds(const TPeerHead& h)
{
  if (h.Kind != TPeerKind::Data || h.Chunks < 1 || h.Chunks > kMaxChunks || h.ChunkIndex < 1 ||
      h.ChunkIndex > h.Chunks || h.TotalLength < 1 || ChunkCount(h.TotalLength) != h.Chunks ||
      h.DataLength != h.Payload.size() || !TMarloXVIDReostClass::SizeFits(h.Width, h.Height)) {
    return false;
  }
  // The end marker is the only Data head whose payload may be empty.
  const bool endMarker = h.DataLength == 0 && h.ChunkIndex == h.Chunks;
  return endMarker || h.DataLength == ChunkLength(h.TotalLength, h.ChunkIndex);
}

TPeerHead TReostCollector::Control(const TPeerHead& h, int index, qint32 total) const
{
  TPeerHead c;
  c.Kind = TPeerKind::Control;
  c.Receiver = h.Sender;
  // Sender and receiver are swapped, so the request goes back to the sharer.
  c.Sender = h.Receiver;
  c.Chunks = chunks_;
  c.ChunkIndex = index;
  c.DataLength = 0;
  c.TotalLength = total;
  c.Width = size_.width();
  c.Height = size_.height();
  c.Frame = frame_;
  return c;
}

void TReostCollector::Start(const TPeerHead& h)
{
  collecting_ = true;
  done_ = false;
  frame_ = h.Frame;
  total_ = h.TotalLength;
  chunks_ = h.Chunks;
  size_ = QSize(h.Width, h.Height);
  buffer_.resize(total_);
  got_.assign(size_t(chunks_), 0);
  asked_.assign(size_t(chunks_), 0);
  missing_ = chunks_;
}

TReostCollector::TResult TReostCollector::Take(const TPeerHead& h)
{
  TResult r;
  if (!HeadHolds(h)) {
    r.dropped = true;
    return r;
  }
  // A later frame drops whatever was being collected. Frames at or below the last whole one are
  // ignored.
  const bool newer = !collecting_ || h.Frame > frame_;
  if (newer) {
    if (h.Frame <= lastDone_) {
      return r;  // an old picture
    }
    Start(h);
  } else if (h.Frame != frame_ || done_) {
    return r;  // another picture than the one being collected, or one already whole
  } else if (h.TotalLength != total_ || h.Chunks != chunks_ || h.Width != size_.width() || h.Height != size_.height()) {
    r.dropped = true;  // a chunk that disagrees with its own picture
    return r;
  }
  const qint64 now = clock_();
  const int index = h.ChunkIndex;
  const bool endMarker = h.DataLength == 0;
  for (int i = 1; i < index; ++i) {
    // Each missing earlier chunk is asked for once per kRequestGapMs. A time of 0 is stored as 1,
    // because 0 means never asked.
    if (!got_[size_t(i - 1)] && (asked_[size_t(i - 1)] == 0 || now - asked_[size_t(i - 1)] > kRequestGapMs)) {
      r.controls.push_back(Control(h, i, 0));
      asked_[size_t(i - 1)] = now == 0 ? 1 : now;
    }
  }
  if (endMarker) {
    if (!got_[size_t(index - 1)]) {
      // Only this request carries the total, naming the last chunk as missing.
      r.controls.push_back(Control(h, index, total_));
    }
    return r;
  }
  r.dataBytes = h.DataLength;
  // A repeated chunk still counts in dataBytes but is stored and counted down only once.
  if (!got_[size_t(index - 1)]) {
    std::memcpy(buffer_.data() + qsizetype(index - 1) * kChunkSize, h.Payload.constData(), size_t(h.DataLength));
    got_[size_t(index - 1)] = 1;
    --missing_;
  }
  if (missing_ == 0) {
    done_ = true;
    lastDone_ = frame_;
    r.complete = true;
    r.picture = buffer_;
    r.size = size_;
    r.frame = frame_;
  }
  return r;
}

}  // namespace zavReost
