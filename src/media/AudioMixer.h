// What the audio settings window decides, without the window: the recording inputs listed in "audioconfig.ini",
// the input chosen for each mode ("放歌", "语音", "卡拉OK"), and the volumes of the four mixer lines.  The sound
// devices read the choice when they open: there is no system mixer to drive, so the lines are the program's own
// volumes (speakers and wave-out scale playback, the microphone line scales capture).
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <mutex>

enum TAudioInputMode { aimSongs = 0, aimVoice = 1, aimKaraoke = 2 };
enum TMixerLine { mlSpeakers = 0, mlMicrophone = 1, mlWaveOut = 2, mlSynthesizer = 3 };

// [InMic] Count, inMic_1..; [InMixer] Count, InWave_1..
struct TAudioInputLists {
  QStringList Mic;
  QStringList Mixer;
};
TAudioInputLists ReadAudioConfig(const QString& path);

// The input for a mode among the system's inputs (their descriptions): a listed name when one is present, else
// for the mix modes an input whose name says it records what is played (PulseAudio's "Monitor of ..."); empty
// means the default input.
QString ChooseAudioInput(int mode, const TAudioInputLists& lists, const QStringList& available);

class TAudioMixer {
public:
  static TAudioMixer& Instance();

  // 0..65535; a line outside 0..3 reads 0 and takes nothing.
  int LineVolume(int line) const;
  void SetLineVolume(int line, int value);
  bool MicMuted() const { return FMicMuted.load(); }
  int InputMode() const { return FMode.load(); }
  QString InputDevice() const;
  void SelectInput(int mode, const QString& device);
  // Playback and capture gains, 0..1.
  double PlaybackGain() const;
  double CaptureGain() const;

private:
  std::array<std::atomic<int>, 4> FLines{{65535, 65535, 65535, 65535}};
  std::atomic<bool> FMicMuted{true};
  std::atomic<int> FMode{aimVoice};
  mutable std::mutex FLock;
  QString FDevice;
};
