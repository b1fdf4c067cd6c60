/*
 * Helpers for captions and picture names, plus one viewer of a user's relay stream. Start stops
 * any earlier stream, then sets up a fresh video cache, the audio playout and, unless self, the
 * relay viewer, whose OnAVPack feeds Route. Route sends video payloads to the cache only while
 * showing and video is on, and audio payloads to the audio component. Stop runs once per Start,
 * relay first, then audio and video.
 */
#include "zavAVRecv.h"

#include "uPackMedia.h"
#include "zavDebug.h"

#include <QFileInfo>
#include <QThread>

QString CutCaption(const QString& nick, int cells)
{
  QString out;
  int used = 0;
  for (int i = 0; i < nick.size();) {
    // A surrogate pair is read as one code point; a high surrogate at the end is taken alone.
    const char32_t c = nick.at(i).isHighSurrogate() && i + 1 < nick.size()
                           ? QChar::surrogateToUcs4(nick.at(i), nick.at(i + 1))
                           : char32_t(nick.at(i).unicode());
    const int len = c > 0xFFFF ? 2 : 1;
    const int width = c < 0x80 ? 1 : 2;  // GBK: one byte for ASCII, two for the rest
    // Example: with 12 cells, "ab" plus six two-cell characters uses exactly 12; a seventh would
    // need 14 and is left out.
    if (used + width > cells)
      break;
    out += nick.mid(i, len);
    used += width;
    i += len;
  }
  return out;
}

QString NextPictureName(const QString& folder, const QString& nick, int& counter)
{
  QString name;
  do {
    // The counter is raised before the first check, so a counter of 0 tries "...001.bmp" first.
    ++counter;
    name = folder + nick + QStringLiteral("%1.bmp").arg(counter, 3, 10, QLatin1Char('0'));
  } while (QFileInfo::exists(name));
  return name;
}

TzavAVRecv::TzavAVRecv()
{
  FRelay.OnAVPack = [this](TzavRecvUDP*, quint8 channel, const char* pack, int size) { Route(channel, pack, size); };
  FAudio.OnVolumeChange = [this](TzavAudioRecv*, int level) {
    if (OnVolume)
      OnVolume(level);
  };
}

TzavAVRecv::~TzavAVRecv()
{
  Stop();
}

void TzavAVRecv::Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address, bool self,
                       int extra)
{
  // Calling Start again replaces the running stream.
  Stop();
  FUser = user;
  FNick = nick;
  FCaption = CutCaption(nick);
  FAddress = address;
  FPort = port;
  FExtra = extra;
  FVideo = std::make_unique<TVideoCache>(Clock);
  FVideo->SetDelay(VideoDelay);
  FVideo->OnFrame = [this](const char* frame, int len) {
    if (OnFrame)
      OnFrame(frame, len);
  };
  FVideo->Start();
  FShowing = true;
  FVideoOn = true;
  FAudio.Clock = Clock;
  FAudio.Start(user, nick, port, address, self);
  // For oneself there is no relay viewer, so nothing reaches Route from the relay.
  if (!self) {
    FRelay.Proof = Proof;
    FRelay.Clock = Clock;
    FRelay.Start(user, nick, videoSingle, true, true, port, address, false);
  }
  FActive = true;
}

void TzavAVRecv::Stop()
{
  // exchange lets only one caller run the teardown even when called again or from the destructor.
  if (!FActive.exchange(false))
    return;
  // Cleared before teardown so Route stops feeding the cache that is about to be destroyed.
  FVideoOn = false;
  try {
    FRelay.Stop();
  } catch (...) {
    DebugError(QStringLiteral("TzavAVRecv.Stop: the relay viewer"));
  }
  QThread::msleep(10);
  FAudio.Stop();
  FShowing = false;
  if (FVideo)
    FVideo->Stop();
  FVideo.reset();
  FUser = TUserNo();
  FNick.clear();
  FCaption.clear();
  FAddress = 0;
  FPort = 0;
}

void TzavAVRecv::VideoOff()
{
  FVideoOn = false;
}

void TzavAVRecv::Route(quint8 channel, const char* pack, int size)
{
  try {
    if (channel == zavRelay::VideoChannel) {
      if (FShowing && FVideoOn && FVideo)
        FVideo->Add(pack, size);
    } else if (channel == zavRelay::AudioChannel) {
      FAudio.Add(pack, size);
    }
  } catch (...) {
  }
}
