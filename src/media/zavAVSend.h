// The one sender of the whole client, shared by every call: a relay sender on the own relay endpoint, the audio
// chain and the video chain.  Every session that sends takes a use with Start and gives it back with Stop; only
// the first use really starts and only the last stop really stops.  A use may ask for audio alone (an audio call):
// the camera runs only while at least one use wants video, so an audio call sends the microphone and opens no
// camera.
#pragma once

#include "zavAudioSend.h"
#include "zavSendUDP.h"
#include "zavVideoSend.h"

#include <QString>

class TzavAVSend {
public:
  TzavAVSend() = default;
  ~TzavAVSend();
  TzavAVSend(const TzavAVSend&) = delete;
  TzavAVSend& operator=(const TzavAVSend&) = delete;

  // Counts one more use.  The first logs the relay sender in and starts the audio; the video chain starts with
  // the first use that wants video.  The filter name is kept for the capture device choice and not used.
  void Start(TUserNo user, const QString& nick, int videoSingle, const QString& filterName, int deviceIndex,
             uint16_t port, int32_t address, bool video = true);
  // Gives one use back (video: the use was taken with video).  Stop with no use counted does nothing; at no use
  // left audio, video and the relay sender stop.
  void Stop(bool video = true);
  // Switches the microphone capture.
  void EnableCapture(bool on);

  int StartCount() const { return FCount; }
  int VideoCount() const { return FVideoCount; }
  bool Active() const { return FActive; }
  bool VideoRunning() const { return FVideo.Started(); }

  TzavSendUDP& Sender() { return FSender; }
  TzavAudioSend& Audio() { return FAudio; }
  TzavVideoSend& Video() { return FVideo; }

private:
  void StartVideo();

  TzavSendUDP FSender;
  TzavAudioSend FAudio;
  TzavVideoSend FVideo;
  int FCount = 0;
  int FVideoCount = 0;
  bool FActive = false;
  TUserNo FUser;
  QString FNick;
  int FDeviceIndex = 0;
  uint16_t FPort = 0;
  int32_t FAddress = 0;
};
