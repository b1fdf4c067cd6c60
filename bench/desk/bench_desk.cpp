// Desktop viewing, measured in one run and printed as ratios:
//   - pictures encoded and chunked per second of processor time at 1280x1024 and at the pixel limit, against a plain
//     XviD encoder (the library's usual real-time settings, the same quantiser) on the same frames;
//   - one screen captured through MIT-SHM against a plain GetImage (when DISPLAY names an X server);
//   - seconds from a change of the sharer's screen to the viewer showing it, through a relay on loopback, at the
//     one-chunk-per-50-ms pacing and at a faster one, with the share of chunks asked for again.
#include "GrantsForTests.h"
#include "ReostChunks.h"
#include "ReostCodec.h"
#include "ReostDeskunit.h"
#include "uCrypt.h"
#include "uUdp.h"
#include "zavScreenCaptureX11.h"
#include "zavTransRelay.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <xvid.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Process CPU time counts every thread of the process, so encoder work done on other threads is
// included.
double CpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A desktop-like frame: a light background, rows of small dark "print" cells scrolled by n, and a window that moves
// with n.
QByteArray Frame(QSize size, int n)
{
  // Three bytes per pixel on a light 0xEE background; 1280x1024 needs 3,932,160 bytes.
  QByteArray p(qsizetype(size.width()) * size.height() * 3, char(0xEE));
  auto* d = reinterpret_cast<uchar*>(p.data());
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      uchar* px = d + (qsizetype(y) * size.width() + x) * 3;
      const int row = y + n * 3;  // the print scrolls with n: the whole screen changes
      // Print fills rows 0 to 11 of every 20 and columns 0 to 5 of every 9, and the position hash
      // leaves about one cell in five blank.
      const bool print = (row % 20) < 12 && (x % 9) < 6 && ((x / 9 * 7 + row / 20 * 3) % 5) != 0;
      // A 400x300 block that moves 4 pixels per step; at n = 29 it spans x 216 to 615.
      const bool window = x >= 100 + n * 4 && x < 500 + n * 4 && y >= 200 && y < 500;
      if (window) {
        px[0] = 0x90, px[1] = 0x60, px[2] = 0x30;
      } else if (print) {
        // The grey varies with position between 0x20 and 0x47, so the print is never flat.
        px[0] = px[1] = px[2] = uchar(0x20 + (x * 13 + y * 7) % 40);
      }
    }
  }
  return p;
}

// Chunking runs inside the timed loop, so the figure covers encoding plus splitting into chunks;
// the chunk total is only printed.
double OursPerCpuSecond(QSize size, const std::vector<QByteArray>& frames)
{
  TMarloXVIDReostClass codec;
  codec.OpenEncoder(size.width(), size.height());
  const double start = CpuSeconds();
  size_t chunks = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    QString error;
    const QByteArray out =
        TReostThread::EncodeWithin(codec, reinterpret_cast<const uchar*>(frames[i].constData()), false, &error);
    chunks += zavReost::ChunkHeads(1, qint32(i), size, out).size();
  }
  const double used = CpuSeconds() - start;
  std::printf("  ours %dx%d: %zu pictures, %zu chunks, %.3f s processor\n", size.width(), size.height(), frames.size(),
              chunks, used);
  return double(frames.size()) / used;
}

double PlainXvidPerCpuSecond(QSize size, const std::vector<QByteArray>& frames)
{
  // Xvid needs global initialisation before an encoder can be created.
  xvid_gbl_init_t init{};
  init.version = XVID_VERSION;
  xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  xvid_enc_create_t create{};
  create.version = XVID_VERSION;
  create.width = size.width();
  create.height = size.height();
  // An interval of 300 never forces a key frame within these 30 pictures.
  create.max_key_interval = 300;
  xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr);
  // 5,850,000 bytes is more than one raw 1600x1218 BGR picture (5,846,400), so any encoded picture
  // fits.
  QByteArray out(5'850'000, 0);
  const double start = CpuSeconds();
  for (const QByteArray& frame : frames) {
    xvid_enc_frame_t f{};
    f.version = XVID_VERSION;
    f.input.csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
    f.input.plane[0] = const_cast<char*>(frame.constData());
    f.input.stride[0] = size.width() * 3;
    f.type = XVID_TYPE_AUTO;
    // A fixed quantiser 8 keeps rate control out of the comparison.
    f.quant = 8;
    f.vop_flags = XVID_VOP_HALFPEL | XVID_VOP_INTER4V;
    f.motion = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16;
    f.bitstream = out.data();
    f.length = int(out.size());
    // The bitstream is discarded; only the CPU time counts.
    xvid_encore(create.handle, XVID_ENC_ENCODE, &f, nullptr);
  }
  const double used = CpuSeconds() - start;
  xvid_encore(create.handle, XVID_ENC_DESTROY, nullptr, nullptr);
  return double(frames.size()) / used;
}

void Encoding()
{
  for (const QSize size : {QSize(1280, 1024), QSize(1600, 1218)}) {
    std::vector<QByteArray> frames;
    // All 30 pictures are built before either encoder is timed, and each differs from the one
    // before, since the print and window move.
    for (int i = 0; i < 30; ++i) {
      frames.push_back(Frame(size, i));
    }
    const double ours = OursPerCpuSecond(size, frames);
    // Both encoders get the same frames; a ratio above 1 means ours handles more pictures per
    // processor second.
    const double plain = PlainXvidPerCpuSecond(size, frames);
    std::printf("encode+chunk %dx%d: %.1f pictures per processor second, plain XviD %.1f: ratio %.2f\n", size.width(),
                size.height(), ours, plain, ours / plain);
  }
}

void Capture()
{
  TzavScreenCaptureX11 capture;
  QString why;
  // Without a usable X server the capture figure is skipped with the reason and the run goes on.
  if (!capture.Open(&why)) {
    std::printf("capture: skipped (%s)\n", qPrintable(why));
    return;
  }
  // Up to 40 grabs, stopping at the first failure; only successful grabs count, divided by wall
  // time.
  const auto rate = [&](bool shm) {
    int stride = 0;
    const auto start = std::chrono::steady_clock::now();
    int n = 0;
    for (; n < 40; ++n) {
      if (!(shm ? capture.GrabRaw(&stride, &why) : capture.GrabPlain(&stride, &why))) {
        break;
      }
    }
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double shm = rate(true), plain = rate(false);
  std::printf("capture %dx%d: MIT-SHM %s %.1f per second, GetImage %.1f per second: ratio %.2f\n",
              capture.Size().width(), capture.Size().height(), capture.SharedMemory() ? "on" : "off", shm, plain,
              shm / plain);
}

// --- responsiveness ----------------------------------------------------------------------------------------------

class TBenchScreen : public TReostScreen {
public:
  // Both sides share the counter n with the measuring loop, and changing n is how a screen change
  // is staged.
  explicit TBenchScreen(std::atomic<int>* n) : n_(n) {}
  bool Open(QString*) override { return true; }
  QSize Size() const override { return {1280, 1024}; }
  const uchar* Grab(int* stride, QString*) override
  {
    const int n = n_->load();
    // The frame is rebuilt only when n changes, so grabs between changes cost almost nothing and
    // do not slow the pipeline being timed.
    if (n != shown_) {
      picture_ = Frame(Size(), n);
      shown_ = n;
    }
    *stride = Size().width() * 3;
    return reinterpret_cast<const uchar*>(picture_.constData());
  }

private:
  std::atomic<int>* n_;
  int shown_ = -1;
  QByteArray picture_;
};

// Polls pred, handling Qt events for up to 5 ms per round, then sleeps 1 ms. The final call to
// pred lets a success at the deadline count.
bool Spin(const std::function<bool()>& pred, int ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return pred();
}

// Seconds from a change to the viewer showing it (the mean of a few changes), and the share of chunks asked again.
void Responsiveness(TReostPacing pacing, double* seconds, double* asked)
{
  const TUserNo a{30001}, b{30002};
  zav::server::TRelayGrants grants;
  SignInForRelays(grants, {a, b});
  TUDP udp;
  std::atomic<int> data{0}, controls{0};
  // The first byte of each relayed datagram is the peer kind, so Control against Data counts give
  // the share of chunks asked for again.
  zav::server::TTransRelay relay(grants, [&](qint32 ip, quint16 port, QByteArrayView d) {
    const auto kind = TPeerKind(quint8(d[0]));
    data += kind == TPeerKind::Data ? 1 : 0;
    controls += kind == TPeerKind::Control ? 1 : 0;
    udp.Send(ip, port, int32_t(d.size()), d.data());
  });
  // The one socket feeds every arriving datagram into the relay and also sends the relay's output,
  // so the whole path runs on loopback.
  udp.SetOnRecv([&](int32_t ip, uint16_t port, int32_t len, const char* d) {
    relay.onDatagram(ip, port, QByteArrayView(d, len));
  });
  udp.Socket().SetLocalAddress(HostToIP("127.0.0.1"));
  udp.SetActive(true);
  std::atomic<int> n{0};
  std::map<qint32, std::unique_ptr<TReostHandShakeManage>> lists;
  const auto env = [&](TUserNo own) {
    TReostEnv e;
    e.transfer.head = [own] {
      THeadFields h;
      h.UserID = own;
      return h;
    };
    // Handshake packets are first recorded in the grants so the relay admits the pair, then
    // delivered to the other side on a later event-loop pass rather than inside the sender's call.
    e.transfer.send = [&, own](const QByteArray& p) {
      if (const auto r = TCmdReostRequest::Read(p)) {
        grants.carried(own, r->Friend, *r);
      } else if (const auto s = TCmdReostResponse::Read(p)) {
        grants.carried(own, s->Friend, *s);
      }
      QTimer::singleShot(0, [&, p, own] {
        TPackManage m;
        // A packet sent by a goes to b's manager, and any other sender's goes to a's.
        lists[own == a ? b.value : a.value]->RegisterHandlers(m);
        m.Dispatch(p);
      });
    };
    e.transfer.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    e.transfer.relayPort = udp.BoundPort();
    e.transfer.isFriend = [](TUserNo) { return true; };
    e.transfer.socketPeriods.punch = false;
    // Each side's screen is a TBenchScreen on the shared counter n.
    e.screen = [&n] { return std::make_unique<TBenchScreen>(&n); };
    e.pacing = pacing;
    e.startDelayMs = 0;
    return e;
  };
  lists[a.value] = std::make_unique<TReostHandShakeManage>(env(a));
  lists[b.value] = std::make_unique<TReostHandShakeManage>(env(b));
  std::mutex lock;
  QByteArray last;
  // The viewer accepts every invitation at once, so no user step is needed.
  QObject::connect(lists[b.value].get(), &TReostHandShakeManage::invited,
                   [&](TUserNo, const QString& link, QSize) { lists[b.value]->AcceptLink(link); });
  // The handler runs with b's manager as context, and the mutex guards last against the checks in
  // showing.
  QObject::connect(lists[b.value].get(), &TReostHandShakeManage::picture, lists[b.value].get(),
                   [&](TUserNo, const QByteArray& bgr, QSize, qint32) {
                     const std::lock_guard g(lock);
                     last = bgr;
                   });
  QString error;
  // An empty result means the invitation failed; the error is printed and the measurement still
  // runs and times out.
  if (lists[a.value]->Invite(b, &error).isEmpty()) {
    std::printf("responsiveness: %s\n", qPrintable(error));
  }
  // The window of the frame sits at x 100 + 4n .. 500 + 4n, rows 200 .. 500 in memory: a pixel there tells which
  // frame the viewer shows.
  const auto showing = [&](int k) {
    const std::lock_guard g(lock);
    if (last.isEmpty()) {
      return false;
    }
    // For k = 20 this is x 578, inside that frame's window (180 to 579) but outside frame 10's
    // (140 to 539), so a match proves the new frame arrived.
    const int x = 500 + 4 * k - 2, y = 300;  // the frame is made in memory order
    const uchar* px = reinterpret_cast<const uchar*>(last.constData()) + (qsizetype(y) * 1280 + x) * 3;
    // The window colour passes, while background 0xEE and print greys up to 0x47 are far from
    // 0x90; the tolerance of 24 allows for codec loss.
    return std::abs(int(px[0]) - 0x90) < 24 && std::abs(int(px[2]) - 0x30) < 24;
  };
  // The first picture includes the handshake, so it gets 120 s and is not timed; failing only
  // prints the counts.
  if (!Spin([&] { return showing(0); }, 120'000)) {
    std::printf("responsiveness: the first picture did not show (%d data, %d controls)\n", data.load(),
                controls.load());
  }
  double total = 0;
  int changes = 0;
  // Resetting the counters limits the asked-again share to the timed changes.
  data = 0;
  controls = 0;
  // Five changes, k = 10 to 50, each moving the window 40 pixels; timing starts before n changes.
  for (int k = 10; k <= 50; k += 10) {
    const auto start = std::chrono::steady_clock::now();
    n = k;
    // On a timeout the mean uses only the changes that showed, and −1 means none did.
    if (!Spin([&] { return showing(k); }, 60'000)) {
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++changes;
  }
  *seconds = changes ? total / changes : -1;
  *asked = data ? double(controls) / double(data) : 0;
  // The managers are destroyed while the relay and socket still exist, before the socket stops.
  lists.clear();
  udp.SetActive(false);
}

}  // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  Encoding();
  Capture();
  double slow = 0, slowAsked = 0, fast = 0, fastAsked = 0;
  Responsiveness(TReostPacing::Classic(), &slow, &slowAsked);
  std::printf("change shown after %.2f s at 1 chunk per 50 ms (%.2f%% of chunks asked again)\n", slow, 100 * slowAsked);
  Responsiveness(TReostPacing{}, &fast, &fastAsked);
  // The last figure is slow over fast; for example, 0.80 s against 0.20 s prints 4.0 times sooner.
  std::printf(
      "change shown after %.2f s at up to %d chunks per %d ms (%.2f%% of chunks asked again): %.1f times sooner\n",
      fast, TReostPacing{}.chunksPerTick, TReostPacing{}.tickMs, 100 * fastAsked, slow / fast);
  return 0;
}
