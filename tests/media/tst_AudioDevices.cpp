// Sound through real devices: a tone is played into the sound card (a PulseAudio null sink when there is none, as
// the test command starts it), recorded back through the microphone that listens to it, sent through the relay
// and decoded at the viewer, where its frequency and level are measured.  Skipped when the system has no audio
// input or output.
#include "AudioCodec.h"
#include "MediaTestSignals.h"
#include "RelayOnNet.h"
#include "zavAudioRecv.h"
#include "zavAudioSend.h"
#include "zavMediaDeviceQt.h"
#include "zavRecvUDP.h"
#include "zavSendUDP.h"
#include "zavTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

TEST(AudioDevices, AToneThroughTheRelayIsHeardAtTheOtherEnd)
{
  if (QMediaDevices::audioInputs().isEmpty() || QMediaDevices::audioOutputs().isEmpty())
    GTEST_SKIP() << "no sound devices (scripts/audio-null starts a null sink and a microphone on it)";

  TFakeMediaNet net;
  TRelayOnNet relay(net, [] { return qint64(0); });
  const int32_t relayIP = relay.IP;
  const uint16_t relayPort = TRelayOnNet::Port;
  TzavSendUDP sendUdp;
  TzavRecvUDP recvUdp;
  sendUdp.EndpointFactory = [&] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(2)); };
  recvUdp.EndpointFactory = [&] { return std::make_unique<TFakeMediaEndpoint>(net, TFakeMediaNet::Host(3)); };
  sendUdp.Ticket = relay.SignIn(TUserNo(1));
  recvUdp.Proof = relay.Invite(TUserNo(1), TUserNo(2));
  sendUdp.Start(TUserNo(1), "a", 1000, relayPort, relayIP);
  recvUdp.Start(TUserNo(1), "a", 1000, false, true, relayPort, relayIP, false);
  net.Pump();

  TzavAudioSend audioSend;
  TzavAudioRecv audioRecv;
  audioSend.InputFactory = [] { return std::make_unique<TQtAudioInput>(); };
  audioSend.OnAudioData = [&](const char* d, int len) {
    sendUdp.SendMediaData(zavRelay::AudioChannel, d, len);
    net.Pump();
  };
  recvUdp.OnAVPack = [&](TzavRecvUDP*, quint8, const char* d, int len) { audioRecv.Add(d, len); };
  std::vector<int16_t> heard;
  audioRecv.OnAudioOut = [&](const int16_t* pcm, int n, int) { heard.insert(heard.end(), pcm, pcm + n); };
  audioRecv.Start(TUserNo(1), "a", relayPort, relayIP, false);
  audioRecv.SetActive(true);
  audioRecv.SetMaxCacheTick(300);
  audioSend.Start(TUserNo(1), "a", relayPort, relayIP);
  ASSERT_TRUE(audioSend.HasAudio());

  // The tone goes out on the default output, 100 ms ahead at a time.
  TQtAudioOutput speaker;
  ASSERT_TRUE(speaker.Start());
  int offset = 0;
  QTimer play;
  QObject::connect(&play, &QTimer::timeout, [&] {
    const auto tone = Tone(600, 12000, zavAudio::ChunkSamples, zavAudio::SampleRate, offset);
    offset += zavAudio::ChunkSamples;
    speaker.Write(tone.data(), int(tone.size()));
  });
  play.start(100);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 4000 && heard.size() < size_t(20 * zavAudio::ChunkSamples))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  play.stop();
  audioSend.Stop();

  ASSERT_GE(heard.size(), size_t(10 * zavAudio::ChunkSamples)) << "too little came through";
  // The loudest second of what was heard (the start is the microphone opening, perhaps silence).
  const size_t window = size_t(5 * zavAudio::ChunkSamples);
  size_t best = 0;
  double bestRms = 0;
  for (size_t at = 0; at + window <= heard.size(); at += zavAudio::ChunkSamples) {
    const double r = Rms(std::vector<int16_t>(heard.begin() + long(at), heard.begin() + long(at + window)));
    if (r > bestRms) {
      bestRms = r;
      best = at;
    }
  }
  const std::vector<int16_t> loud(heard.begin() + long(best), heard.begin() + long(best + window));
  EXPECT_NEAR(Frequency(loud), 600, 20);
  EXPECT_GT(bestRms, 2000) << "the tone arrives clearly above silence";
  EXPECT_GT(audioRecv.Level(), 10);
}

}  // namespace
