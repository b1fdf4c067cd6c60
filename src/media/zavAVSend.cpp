/*
 * Use-counted start and stop of the shared sender. The first Start logs the relay sender in and
 * wires audio into it; video starts on the first use that asks for it and stops when no video use
 * is left. The last Stop stops video, audio and the relay sender.
 */
#include "zavAVSend.h"

#include "uPackMedia.h"

TzavAVSend::~TzavAVSend()
{
  FVideo.Stop();
  FAudio.Stop();
  FSender.Stop();
}

void TzavAVSend::Start(TUserNo user, const QString& nick, int videoSingle, const QString&, int deviceIndex,
                       uint16_t port, int32_t address, bool video)
{
  ++FCount;
  if (video)
    ++FVideoCount;
  // Only the first use takes user, nick, device and endpoint; later uses reuse them even if their
  // arguments differ.
  if (!FActive) {
    FActive = true;
    FUser = user;
    FNick = nick;
    FDeviceIndex = deviceIndex;
    FPort = port;
    FAddress = address;
    FSender.Start(user, nick, videoSingle, port, address);
    FAudio.OnAudioData = [this](const char* pack, int len) {
      FSender.SendMediaData(zavRelay::AudioChannel, pack, len);
    };
    FAudio.Start(user, nick, port, address);
  }
  // Video can start on a later use, with the values stored by the first.
  if (FVideoCount > 0 && !FVideo.Started())
    StartVideo();
}

void TzavAVSend::StartVideo()
{
  FVideo.OnPackage = [this](const char* package, int len) {
    FSender.SendMediaData(zavRelay::VideoChannel, package, len);
  };
  FVideo.Start(FUser, FNick, FDeviceIndex, FPort, FAddress);
}

void TzavAVSend::Stop(bool video)
{
  if (FCount == 0)
    return;
  --FCount;
  if (video && FVideoCount > 0)
    --FVideoCount;
  // Video stops as soon as no video use is left, while audio-only uses keep audio running.
  if (FVideoCount == 0 && FVideo.Started())
    FVideo.Stop();
  if (FCount > 0)
    return;
  FVideoCount = 0;
  FActive = false;
  FVideo.Stop();
  FAudio.Stop();
  FSender.Stop();
}

void TzavAVSend::EnableCapture(bool on)
{
  FAudio.EnableCapture(on);
}
