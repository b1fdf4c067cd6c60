/*
 * Wraps the XviD library behind one encoder handle and one decoder handle, each guarded by its own
 * mutex. OpenEncoder and OpenDecoder first destroy any handle already held, then check the size,
 * run the one-time library initialisation and create a fresh handle. Close and the destructor
 * destroy both. Encode writes into a preallocated bitstream buffer and copies out only the bytes
 * produced. Decode refuses data until the stream has shown a header, then feeds the input to the
 * library piece by piece until one picture comes out, rejecting any header whose size differs from
 * the opened one.
 */
#include "ReostCodec.h"

#include <xvid.h>

#include <cstring>
#include <vector>

namespace {

// Room for three bytes per pixel of the largest picture SizeFits allows (1,950,000 × 3); Encode
// hands the library this whole buffer and its length.
constexpr int kBitstreamBytes = 5'850'000;
// Encoder settings: the advanced real-time simple profile, quarter-pixel motion, half-pixel, trellis quantisation
// and chroma optimisation, quarter-pixel refinement and chroma motion search.
constexpr int kProfile = XVID_PROFILE_ARTS_L1;
constexpr int kVolFlags = XVID_VOL_QUARTERPEL;
constexpr int kVopFlags = XVID_VOP_HALFPEL | XVID_VOP_TRELLISQUANT | XVID_VOP_CHROMAOPT;
constexpr int kMotionFlags = XVID_ME_QUARTERPELREFINE16 | XVID_ME_CHROMA_BVOP;
// Decoder: low delay with luma and chroma deblocking.
constexpr int kDecodeFlags = XVID_LOWDELAY | XVID_DEBLOCKY | XVID_DEBLOCKUV;

// The function-local static runs the lambda on the first call only, and it is thread-safe since
// C++11. Every later call returns that first result, so a failed initialisation is never retried.
bool GlobalInit()
{
  static const bool ok = [] {
    xvid_gbl_init_t init;
    std::memset(&init, 0, sizeof init);
    init.version = XVID_VERSION;
    return xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr) >= 0;
  }();
  return ok;
}

// Stores the reason only when the caller asked for one, and returns false so each failing path is
// a single return.
bool Fail(QString* error, const QString& text)
{
  if (error) {
    *error = text;
  }
  return false;
}

// An MPEG-4 visual object sequence, visual object or video object layer start code.
bool StartsWithHeader(QByteArrayView data)
{
  // A header needs the start-code prefix 00 00 01 followed by one code byte, so anything shorter
  // than four bytes cannot be one.
  if (data.size() < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1) {
    return false;
  }
  const quint8 code = quint8(data[3]);
  return code == 0xB0 || code == 0xB5 || code <= 0x2F;
}

}  // namespace

TMarloXVIDReostClass::~TMarloXVIDReostClass()
{
  // Destroys both library handles so neither outlives the object.
  Close();
}

bool TMarloXVIDReostClass::SizeFits(int width, int height)
{
  // The product is taken in 64 bits so large sides cannot overflow int before the limit check. For
  // example, 1366×768 (1,049,088 pixels) passes, and 1365×768 fails for the odd width.
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && qint64(width) * height <= kMaxPixels;
}

bool TMarloXVIDReostClass::OpenEncoder(int width, int height, QString* error)
{
  const std::lock_guard g(encLock_);
  // The old encoder is destroyed before the size check, so a failed reopen leaves the encoder
  // closed and EncoderOpen false.
  if (enc_) {
    xvid_encore(enc_, XVID_ENC_DESTROY, nullptr, nullptr);
    enc_ = nullptr;
  }
  if (!SizeFits(width, height)) {
    return Fail(error, QStringLiteral("图像尺寸 %1x%2 超出编码范围").arg(width).arg(height));
  }
  if (!GlobalInit()) {
    return Fail(error, QStringLiteral("XviD 初始化失败"));
  }
  xvid_enc_create_t create;
  std::memset(&create, 0, sizeof create);
  create.version = XVID_VERSION;
  create.profile = kProfile;
  create.width = width;
  create.height = height;
  create.max_key_interval = kMaxKeyInterval;
  create.max_bframes = 0;
  if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) {
    return Fail(error, QStringLiteral("XviD 编码器无法打开"));
  }
  enc_ = create.handle;
  encWidth_ = width;
  encHeight_ = height;
  // The bitstream buffer is sized on every open and released by Close.
  bitstream_.resize(kBitstreamBytes);
  return true;
}

bool TMarloXVIDReostClass::OpenDecoder(int width, int height, QString* error)
{
  const std::lock_guard g(decLock_);
  if (dec_) {
    xvid_decore(dec_, XVID_DEC_DESTROY, nullptr, nullptr);
    dec_ = nullptr;
  }
  if (!SizeFits(width, height)) {
    return Fail(error, QStringLiteral("图像尺寸 %1x%2 超出解码范围").arg(width).arg(height));
  }
  if (!GlobalInit()) {
    return Fail(error, QStringLiteral("XviD 初始化失败"));
  }
  xvid_dec_create_t create;
  std::memset(&create, 0, sizeof create);
  create.version = XVID_VERSION;  // no size: the stream's own header gives it, and it is checked
  if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0 || !create.handle) {
    return Fail(error, QStringLiteral("XviD 解码器无法打开"));
  }
  dec_ = create.handle;
  decWidth_ = width;
  decHeight_ = height;
  // A fresh decoder has seen no stream header yet, so Decode waits for data that begins with a
  // start code.
  volSeen_ = false;
  return true;
}

void TMarloXVIDReostClass::Close()
{
  {
    const std::lock_guard g(encLock_);
    if (enc_) {
      xvid_encore(enc_, XVID_ENC_DESTROY, nullptr, nullptr);
    }
    enc_ = nullptr;
    // Frees the large bitstream buffer along with the handle; OpenEncoder allocates it again.
    bitstream_ = QByteArray();
  }
  // The encoder lock is released before the decoder lock is taken, so Close never holds both at
  // once.
  const std::lock_guard g(decLock_);
  if (dec_) {
    xvid_decore(dec_, XVID_DEC_DESTROY, nullptr, nullptr);
  }
  dec_ = nullptr;
}

bool TMarloXVIDReostClass::EncoderOpen() const
{
  const std::lock_guard g(encLock_);
  return enc_ != nullptr;
}

bool TMarloXVIDReostClass::DecoderOpen() const
{
  const std::lock_guard g(decLock_);
  return dec_ != nullptr;
}

bool TMarloXVIDReostClass::Encode(const uchar* picture, int quantiser, bool key, QByteArray& out, bool* wasKey,
                                  QString* error)
{
  const std::lock_guard g(encLock_);
  if (!enc_) {
    return Fail(error, QStringLiteral("编码器未打开"));
  }
  xvid_enc_frame_t f;
  std::memset(&f, 0, sizeof f);
  f.version = XVID_VERSION;
  f.vol_flags = kVolFlags;
  f.vop_flags = kVopFlags;
  f.motion = kMotionFlags;
  // BGR with vertical flip matches the bottom-up rows callers pass. The stride assumes rows packed
  // at width × 3 bytes with no padding.
  f.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
  f.input.plane[0] = const_cast<uchar*>(picture);
  f.input.stride[0] = encWidth_ * 3;
  // AUTO leaves the frame type to the encoder, within the configured maximum key interval.
  f.type = key ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
  // Clamped into 1 … 31: for example, 0 becomes 1 and 40 becomes 31.
  f.quant = qBound(1, quantiser, kCoarsestQuantiser);
  f.bitstream = bitstream_.data();
  f.length = int(bitstream_.size());
  xvid_enc_stats_t stats;
  std::memset(&stats, 0, sizeof stats);
  stats.version = XVID_VERSION;
  const int n = xvid_encore(enc_, XVID_ENC_ENCODE, &f, &stats);
  if (n < 0) {
    return Fail(error, QStringLiteral("XviD 编码错误 %1").arg(n));
  }
  if (n == 0) {
    return Fail(error, QStringLiteral("XviD 编码没有输出"));
  }
  // Copies only the n bytes produced, because the bitstream buffer is reused by the next call.
  out = QByteArray(bitstream_.constData(), n);
  if (wasKey) {
    *wasKey = (f.out_flags & XVID_KEYFRAME) != 0;
  }
  return true;
}

bool TMarloXVIDReostClass::Decode(QByteArrayView data, QByteArray& out, bool* wasKey, QString* error)
{
  const std::lock_guard g(decLock_);
  if (!dec_) {
    return Fail(error, QStringLiteral("解码器未打开"));
  }
  if (!volSeen_ && !StartsWithHeader(data)) {
    return Fail(error, QStringLiteral("等待关键帧"));  // the stream has not told its picture size yet
  }
  // The output is sized for the size the decoder was opened with, and is resized only when it
  // differs, so a reused buffer keeps its allocation.
  const qsizetype picture = qsizetype(decWidth_) * decHeight_ * 3;
  if (out.size() != picture) {
    out.resize(picture);
  }
  // The decoder reads a little past the end of its input: give it a padded copy.
  std::vector<char> in(data.begin(), data.end());
  in.resize(in.size() + 64, 0);
  const int length = int(data.size());
  int pos = 0;
  bool decoded = false;
  bool key = false;
  // One call may consume only a header without producing a picture. The loop advances by the bytes
  // used and stops at the first decoded picture, at the end of the input, or when the library uses
  // nothing or reports an error.
  while (pos < length && !decoded) {
    xvid_dec_frame_t f;
    std::memset(&f, 0, sizeof f);
    f.version = XVID_VERSION;
    f.general = kDecodeFlags;
    f.bitstream = in.data() + pos;
    f.length = length - pos;
    f.output.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    f.output.plane[0] = out.data();
    f.output.stride[0] = decWidth_ * 3;
    xvid_dec_stats_t stats;
    std::memset(&stats, 0, sizeof stats);
    stats.version = XVID_VERSION;
    const int used = xvid_decore(dec_, XVID_DEC_DECODE, &f, &stats);
    if (used <= 0) {
      break;
    }
    if (stats.type == XVID_TYPE_VOL) {
      // The stream's own picture size must be the one it was opened for, or the picture would not fit.
      if (stats.data.vol.width != decWidth_ || stats.data.vol.height != decHeight_) {
        volSeen_ = false;
        return Fail(error, QStringLiteral("图像尺寸与数据流不符"));
      }
      volSeen_ = true;
    } else if (stats.type > 0) {
      decoded = true;
      key = stats.type == XVID_TYPE_IVOP;
    }
    pos += used;
  }
  // Data that held only headers, or that the library could not decode, ends here.
  if (!decoded) {
    return Fail(error, QStringLiteral("无法解码"));
  }
  if (wasKey) {
    *wasKey = key;
  }
  return true;
}
