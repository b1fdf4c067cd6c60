/*
 * Wraps the XviD encoder and decoder around the program's VideoFrame layout. Both sides call
 * GlobalInit, which runs the library's one-time init once per process and caches the outcome.
 * TVideoCompress opens an encoder for a mode's size and drops frames that come faster than the
 * frame rate. It encodes each remaining raw BGR frame and writes a fresh head with its own frame
 * counter and the key flag; a frame of a new size reopens the encoder. TVideoDecompress must be
 * started before Decompress. It reopens its decoder whenever the head's size changes and decodes
 * pictures only after the stream's own header has confirmed that size; its mutex serialises Start,
 * Stop and Decompress.
 */
#include "VideoCompress.h"

#include "zavDebug.h"

#include <xvid.h>

#include <cstring>
#include <vector>

namespace zavVideo {

TModeSize ModeSize(int mode)
{
  static constexpr TModeSize sizes[ModeCount] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
  // Mode 2 gives 320x240, while mode 7 gives {0, 0}, which callers read as unknown through width
  // 0.
  return mode >= 0 && mode < ModeCount ? sizes[mode] : TModeSize{0, 0};
}

int BitRate(int rate)
{
  static constexpr int rates[] = {90000, 128000, 192000, 256000, 384000, 512000, 768000, 1024000};
  // Index 3, the encoder's default rate, gives 256000 bit/s.
  return rate >= 0 && rate < 8 ? rates[rate] : 0;
}

bool PictureFits(const TVideoFrameHead& h)
{
  // The size is not tied to the mode: any even size up to 640x480 passes with any mode 0..4, while
  // an odd width or a bit depth other than 24 fails.
  return h.Mode >= 0 && h.Mode < ModeCount && h.Bits == 24 && h.Width > 0 && h.Height > 0 && h.Width <= 640 &&
         h.Height <= 480 && h.Width % 2 == 0 && h.Height % 2 == 0;
}

QByteArray RawFrame(int mode, quint32 tick, const char* bgrBottomUp)
{
  // An unknown mode gives size 0 and a head-only frame; a null picture leaves the data zeroed.
  const TModeSize s = ModeSize(mode);
  const int bytes = s.width * s.height * 3;
  QByteArray f(TVideoFrameHead::Size + bytes, '\0');
  TVideoFrameHead h;
  h.Mode = mode;
  h.Width = s.width;
  h.Height = s.height;
  h.Tick = tick;
  h.DataLength = bytes;
  h.Write(f.data());
  if (bgrBottomUp && bytes > 0)
    std::memcpy(f.data() + TVideoFrameHead::Size, bgrBottomUp, size_t(bytes));
  return f;
}

namespace {

bool GlobalInit()
{
  // The lambda runs once, on the first call, since C++11 static initialisation is thread-safe. A
  // failure is cached too, so the init is not tried again.
  static const bool ok = [] {
    xvid_gbl_init_t init;
    std::memset(&init, 0, sizeof init);
    init.version = XVID_VERSION;
    return xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr) >= 0;
  }();
  return ok;
}

}  // namespace

}  // namespace zavVideo

using namespace zavVideo;

// --- Compression -------------------------------------------------------------------------------------------------

TVideoCompress::TVideoCompress(TMediaClock clock) : FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow)) {}

TVideoCompress::~TVideoCompress()
{
  Stop();
}

bool TVideoCompress::Start(int mode)
{
  Stop();
  const TModeSize size = ModeSize(mode);
  if (size.width == 0 || !GlobalInit())
    return false;
  xvid_plugin_single_t single;
  std::memset(&single, 0, sizeof single);
  single.version = XVID_VERSION;
  // An unknown rate index falls back to index 3, 256000 bit/s.
  single.bitrate = BitRate(FRate) > 0 ? BitRate(FRate) : BitRate(3);
  xvid_enc_plugin_t plugin = {xvid_plugin_single, &single};
  xvid_enc_create_t create;
  std::memset(&create, 0, sizeof create);
  create.version = XVID_VERSION;
  create.width = size.width;
  create.height = size.height;
  create.plugins = &plugin;
  create.num_plugins = 1;
  create.max_key_interval = KeyFrameInterval;
  create.fincr = 1;
  // fbase over fincr is the encoder's frame rate: 8 frames per second unless a positive rate was
  // set.
  create.fbase = FFrameRate > 0 ? FFrameRate : 8;
  create.max_bframes = 0;
  if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) {
    DebugMsg(QStringLiteral("TVideoCompress: the encoder does not open"));
    return false;
  }
  FHandle = create.handle;
  FMode = mode;
  FWidth = size.width;
  FHeight = size.height;
  FCounter = 0;
  // FOut holds a head plus the largest possible frame, and Compress encodes straight into it after
  // the head.
  FOut.resize(TVideoFrameHead::Size + MaxFrameBytes);
  return true;
}

void TVideoCompress::Stop()
{
  if (FHandle)
    xvid_encore(FHandle, XVID_ENC_DESTROY, nullptr, nullptr);
  FHandle = nullptr;
}

QByteArray TVideoCompress::Compress(const char* frame, int len)
{
  const auto in = TVideoFrameHead::ReadHead(frame, len);
  if (!in)
    return {};
  const quint32 now = FClock();
  // At 8 fps the minimum gap is 1000 / 8 = 125 ms, so a frame 100 ms after the last kept one is
  // dropped. The unsigned subtraction keeps this right across a tick wraparound.
  if (FFrameRate > 0 && FHasLast && quint32(now - FLast) < quint32(1000 / FFrameRate))
    return {};
  if (in->Width != FWidth || in->Height != FHeight || !FHandle) {
    const TModeSize size = ModeSize(in->Mode);
    // A new size, or no open encoder, reopens the encoder for the head's mode only when that
    // mode's size equals the frame's. Reopening restarts FCounter at 0.
    if (size.width != in->Width || size.height != in->Height || !Start(in->Mode))
      return {};
  }
  // The data must be exactly one packed 24-bit picture and must all lie within len.
  if (in->DataLength != FWidth * FHeight * 3 || len < TVideoFrameHead::Size + in->DataLength)
    return {};

  xvid_enc_frame_t f;
  std::memset(&f, 0, sizeof f);
  f.version = XVID_VERSION;
  f.bitstream = FOut.data() + TVideoFrameHead::Size;
  f.length = MaxFrameBytes;
  // BGR with VFLIP makes the encoder read the frame's bottom-up rows the right way up.
  f.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
  f.input.plane[0] = const_cast<char*>(frame + TVideoFrameHead::Size);
  f.input.stride[0] = FWidth * 3;
  f.type = XVID_TYPE_AUTO;
  f.vop_flags = XVID_VOP_HALFPEL | XVID_VOP_INTER4V;
  f.motion = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16;
  xvid_enc_stats_t stats;
  std::memset(&stats, 0, sizeof stats);
  stats.version = XVID_VERSION;
  const int n = xvid_encore(FHandle, XVID_ENC_ENCODE, &f, &stats);
  if (n <= 0)
    return {};
  TVideoFrameHead h;
  // Frame numbers count from 0 after each Start; a receiver sees a lower number as a restart, not
  // as a loss.
  h.Frame = FCounter++;
  h.Mode = FMode;
  h.Width = FWidth;
  h.Height = FHeight;
  h.Bits = 24;
  h.Tick = now;
  h.Flags = TVideoFrameHead::FlagCompressed | ((f.out_flags & XVID_KEYFRAME) ? TVideoFrameHead::FlagKey : 0);
  h.DataLength = n;
  h.Carried = 0;
  h.Write(FOut.data());
  // Only a frame that encoded moves FLast, so a failed encode does not hold back the next frame.
  FHasLast = true;
  FLast = now;
  return QByteArray(FOut.constData(), TVideoFrameHead::Size + n);
}

// --- Decompression -----------------------------------------------------------------------------------------------

namespace {

// An MPEG-4 visual object sequence, visual object or video object layer start code.
bool StartsWithHeader(const char* data, int len)
{
  if (len < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1)
    return false;
  const quint8 code = quint8(data[3]);
  return code == 0xB0 || code == 0xB5 || code <= 0x2F;
}

}  // namespace

TVideoDecompress::~TVideoDecompress()
{
  Stop();
}

bool TVideoDecompress::Start()
{
  std::lock_guard<std::mutex> guard(FLock);
  // This only records whether the library initialised; the decoder itself is opened by the first
  // frame Decompress gets.
  FStarted = GlobalInit();
  return FStarted;
}

void TVideoDecompress::Stop()
{
  std::lock_guard<std::mutex> guard(FLock);
  Close();
  FStarted = false;
}

void TVideoDecompress::Close()
{
  if (FHandle)
    xvid_decore(FHandle, XVID_DEC_DESTROY, nullptr, nullptr);
  FHandle = nullptr;
  FWidth = FHeight = 0;
}

bool TVideoDecompress::Open(int width, int height)
{
  // Closing first also clears FVolSeen, so after a size change the new stream must show its header
  // again before any picture is decoded.
  Close();
  xvid_dec_create_t create;
  std::memset(&create, 0, sizeof create);
  create.version = XVID_VERSION;  // no size: the stream's own header gives it, and it is checked
  if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0 || !create.handle)
    return false;
  FHandle = create.handle;
  FWidth = width;
  FHeight = height;
  FVolSeen = false;
  return true;
}

QByteArray TVideoDecompress::Decompress(const char* frame, int len)
{
  const auto head = TVideoFrameHead::ReadHead(frame, len);
  if (!head || !PictureFits(*head) || head->DataLength < 0 || head->DataLength > len - TVideoFrameHead::Size)
    return {};
  std::lock_guard<std::mutex> guard(FLock);
  if (!FStarted)
    return {};
  if ((head->Width != FWidth || head->Height != FHeight || !FHandle) && !Open(head->Width, head->Height))
    return {};
  const int picture = head->Width * head->Height * 3;
  // The output is sized for the largest mode, which PictureFits guarantees the picture fits in,
  // and is cut to the real size at the end.
  QByteArray out(TVideoFrameHead::Size + MaxFrameBytes, '\0');
  // The decoder reads a little past the end of its input: give it a padded copy.
  const char* data = frame + TVideoFrameHead::Size;
  if (!FVolSeen && !StartsWithHeader(data, head->DataLength))
    return {};  // until the stream has told its picture size, only a frame that starts with it is decoded
  std::vector<char> in(data, data + head->DataLength);
  // 64 zero bytes of padding follow the data, for the decoder's reads past the end.
  in.resize(in.size() + 64, 0);
  int pos = 0;
  bool decoded = false;
  // A frame's data may hold a header and a picture back to back. The decoder is called from pos
  // onward until it reports a picture, fails, or the data runs out. For example, a call that
  // consumes the header sets FVolSeen, and the next call, on the remaining bytes, decodes the
  // picture.
  while (pos < head->DataLength && !decoded) {
    xvid_dec_frame_t f;
    std::memset(&f, 0, sizeof f);
    f.version = XVID_VERSION;
    f.bitstream = in.data() + pos;
    f.length = head->DataLength - pos;
    f.output.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    f.output.plane[0] = out.data() + TVideoFrameHead::Size;
    f.output.stride[0] = head->Width * 3;
    xvid_dec_stats_t stats;
    std::memset(&stats, 0, sizeof stats);
    stats.version = XVID_VERSION;
    const int used = xvid_decore(FHandle, XVID_DEC_DECODE, &f, &stats);
    if (used <= 0) {
      break;
    }
    if (stats.type == XVID_TYPE_VOL) {
      // The stream's own picture size must be the one the head promised, or the picture would not fit.
      if (stats.data.vol.width != head->Width || stats.data.vol.height != head->Height) {
        // Closing forces a reopen and a fresh header check on the next frame.
        Close();
        return {};
      }
      FVolSeen = true;
    } else if (stats.type > 0) {
      decoded = true;
    }
    pos += used;
  }
  if (!decoded)
    return {};
  // The output keeps the incoming head, with its frame number, tick and flags; only the length
  // changes to the decoded picture's, and Carried becomes 0.
  TVideoFrameHead h = *head;
  h.DataLength = picture;
  h.Carried = 0;
  h.Write(out.data());
  out.truncate(TVideoFrameHead::Size + picture);
  return out;
}
