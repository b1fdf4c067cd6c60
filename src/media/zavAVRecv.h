// One user's stream as a viewer takes it: a relay viewer on that user's relay endpoint, whose video channel feeds
// the picture queue and whose audio channel feeds the playout of the audio component.  The panel that shows the
// pictures (or a recorder without a display) takes the decoded frames through OnFrame.  Windows of any kind place
// as many as they show: the one-to-one chat window two (the friend, and oneself), the multi-person video window six.
#pragma once

#include "VideoCache.h"
#include "zavAudioRecv.h"
#include "zavRecvUDP.h"

#include <QString>

#include <atomic>
#include <functional>

// The nick as a caption of at most cells character cells, a double-width character taking two; a character that
// would not fit whole is left out.
QString CutCaption(const QString& nick, int cells = 12);
// The next free still-picture name: folder + nick + the counter as three digits + ".bmp", the counter raised first
// and again while the file exists.
QString NextPictureName(const QString& folder, const QString& nick, int& counter);

class TzavAVRecv {
public:
  // Owner thread: a decoded frame (head + bottom-up BGR picture), or nullptr for "keep the last picture".
  using TFrameEvent = std::function<void(const char* frame, int len)>;
  using TLevelEvent = std::function<void(int level)>;

  static constexpr int VideoDelayMs = TVideoCache::ViewerDelayMs;

  TzavAVRecv();
  ~TzavAVRecv();
  TzavAVRecv(const TzavAVRecv&) = delete;
  TzavAVRecv& operator=(const TzavAVRecv&) = delete;

  // Watches the user's relay endpoint: the picture queue and the audio playout start, and unless self the relay
  // viewer logs in for both channels.  The extra value is kept and not used.
  void Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address, bool self,
             int extra = 0);
  // The relay viewer leaves, then the audio and the pictures stop; user, nick and endpoint are forgotten.
  void Stop();
  // Pictures are no longer fed (audio-only sessions); the last one stays.
  void VideoOff();
  // Muted (false) or playing (true).
  void SetAudioActive(bool on) { FAudio.SetActive(on); }
  bool AudioActive() const { return FAudio.Active(); }

  bool Active() const { return FActive.load(); }
  bool Showing() const { return FShowing.load(); }
  TUserNo UserID() const { return FUser; }
  const QString& NickName() const { return FNick; }
  const QString& Caption() const { return FCaption; }
  int32_t IP() const { return FAddress; }
  uint16_t Port() const { return FPort; }
  int Extra() const { return FExtra; }

  TzavAudioRecv& zavAudioRecv() { return FAudio; }
  TVideoCache* VideoCache() { return FVideo.get(); }
  TzavRecvUDP& Relay() { return FRelay; }

  // Any thread: one payload from the relay; channel 1 to the pictures while showing, 2 to the audio, others dropped.
  void Route(quint8 channel, const char* pack, int size);

  TRelayProof Proof;  // who watches (set before Start)
  TFrameEvent OnFrame;
  TLevelEvent OnVolume;
  TMediaClock Clock;
  int VideoDelay = VideoDelayMs;

private:
  TzavRecvUDP FRelay;
  TzavAudioRecv FAudio;
  std::unique_ptr<TVideoCache> FVideo;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FShowing{false};
  std::atomic<bool> FVideoOn{false};
  TUserNo FUser;
  QString FNick;
  QString FCaption;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  int FExtra = 0;
};
