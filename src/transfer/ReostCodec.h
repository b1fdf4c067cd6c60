// The desktop codec: XviD (MPEG-4 part 2) over bottom-up 24-bit BGR pictures of a whole screen.
//
// The encoder makes a key frame at least every 300 pictures, at a fixed quantiser (8 unless asked otherwise), with
// no B-frames, so every compressed picture stands alone once its predecessors have been decoded.  The decoder takes
// the picture size from the stream and refuses a stream whose size is not the one it was opened for, so a picture
// never outgrows its buffer.  Pictures are limited to 1,950,000 pixels.
//
// Threads: the encoder and the decoder each have their own lock; one thread may encode while another decodes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <mutex>

class TMarloXVIDReostClass {
public:
  static constexpr int kMaxPixels = 1'950'000;
  static constexpr int kMaxKeyInterval = 300;
  static constexpr int kQuantiser = 8;
  static constexpr int kCoarsestQuantiser = 31;

  TMarloXVIDReostClass() = default;
  ~TMarloXVIDReostClass();
  TMarloXVIDReostClass(const TMarloXVIDReostClass&) = delete;
  TMarloXVIDReostClass& operator=(const TMarloXVIDReostClass&) = delete;

  // Whether a picture of this size may be encoded or decoded: both sides positive and even, within the pixel limit.
  static bool SizeFits(int width, int height);

  // Opens the encoder for pictures of this size; false with the reason.
  bool OpenEncoder(int width, int height, QString* error = nullptr);
  // Opens the decoder for pictures of this size (again when the size changes); false with the reason.
  bool OpenDecoder(int width, int height, QString* error = nullptr);
  void Close();
  bool EncoderOpen() const;
  bool DecoderOpen() const;

  // One picture (width × height × 3 bytes, bottom-up BGR) into out; false with the reason.  key asks for a key
  // frame; *wasKey tells what was made.
  bool Encode(const uchar* picture, int quantiser, bool key, QByteArray& out, bool* wasKey, QString* error);
  // One compressed picture into out (width × height × 3 bytes, bottom-up BGR, of the size the decoder was opened
  // for); false with the reason (nothing decoded, a stream of another size, a broken stream).
  bool Decode(QByteArrayView data, QByteArray& out, bool* wasKey, QString* error);

private:
  mutable std::mutex encLock_;
  void* enc_ = nullptr;
  int encWidth_ = 0, encHeight_ = 0;
  QByteArray bitstream_;

  mutable std::mutex decLock_;
  void* dec_ = nullptr;
  int decWidth_ = 0, decHeight_ = 0;
  bool volSeen_ = false;
};
