/*
 * Reads the per-mode input lists from an ini file, picks a system input for a mode, and keeps the
 * chosen input and the line volumes in one process-wide instance created on first use. Volumes,
 * mode and mute are atomics read without the lock; only the device name is guarded by the mutex.
 */
#include "AudioMixer.h"

#include "zavIniFile.h"

#include <algorithm>

TAudioInputLists ReadAudioConfig(const QString& path)
{
  const TIniFile ini(path);
  TAudioInputLists lists;
  auto read = [&ini](const QString& section, const QString& prefix, QStringList& out) {
    // Count is clamped to 0..64 and blank entries are skipped: with Count 3 and inMic_2 empty,
    // entries 1 and 3 are read.
    const int count = std::clamp(ini.ReadInteger(section, QStringLiteral("Count"), 0), 0, 64);
    for (int i = 1; i <= count; ++i) {
      const QString name = ini.ReadString(section, prefix + QString::number(i), QString());
      if (!name.isEmpty())
        out << name;
    }
  };
  read(QStringLiteral("InMic"), QStringLiteral("inMic_"), lists.Mic);
  read(QStringLiteral("InMixer"), QStringLiteral("InWave_"), lists.Mixer);
  return lists;
}

QString ChooseAudioInput(int mode, const TAudioInputLists& lists, const QStringList& available)
{
  // The first listed name found among the available inputs, ignoring case, wins, and the system's
  // own spelling of it is returned.
  const QStringList& wanted = mode == aimVoice ? lists.Mic : lists.Mixer;
  for (const QString& name : wanted)
    for (const QString& have : available)
      if (have.compare(name, Qt::CaseInsensitive) == 0)
        return have;
  if (mode == aimSongs || mode == aimKaraoke)
    for (const QString& have : available)
      if (have.contains(QStringLiteral("Monitor"), Qt::CaseInsensitive))
        return have;
  return {};
}

TAudioMixer& TAudioMixer::Instance()
{
  static TAudioMixer mixer;
  return mixer;
}

int TAudioMixer::LineVolume(int line) const
{
  return line >= 0 && line < 4 ? FLines[size_t(line)].load() : 0;
}

void TAudioMixer::SetLineVolume(int line, int value)
{
  if (line >= 0 && line < 4)
    FLines[size_t(line)] = std::clamp(value, 0, 65535);
}

QString TAudioMixer::InputDevice() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return FDevice;
}

void TAudioMixer::SelectInput(int mode, const QString& device)
{
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDevice = device;
  }
  FMode = mode;
  // The voice is heard in the mix only when singing along.
  FMicMuted = mode != aimKaraoke;
}

double TAudioMixer::PlaybackGain() const
{
  // Speakers at 65535 and wave-out at 32767 give about 1.0 times 0.5 = 0.5.
  return double(LineVolume(mlSpeakers)) / 65535.0 * double(LineVolume(mlWaveOut)) / 65535.0;
}

double TAudioMixer::CaptureGain() const
{
  return double(LineVolume(mlMicrophone)) / 65535.0;
}
