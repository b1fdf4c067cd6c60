// The notification-sound back end on Qt Multimedia: WAV files through QSoundEffect, other formats through
// QMediaPlayer.  Lives on the main thread; Start may be called from the sound thread.  A file that cannot be
// played (no output device, unknown format, MIDI) counts as finished at once; a file that does not load within
// LoadPeriod (a damaged file keeps the player loading for ever) or never reports its end within SafetyPeriod is
// given up, so one bad file never blocks the queue.
#pragma once

#include "zavSound.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QSoundEffect;
class QMediaPlayer;
class QAudioOutput;
class QTimer;

class TQtSoundPlayer : public QObject, public TSoundPlayer {
  Q_OBJECT
public:
  explicit TQtSoundPlayer(QObject* parent = nullptr);
  ~TQtSoundPlayer() override;

  void Start(const QString& fileName, std::function<void()> done) override;
  void Stop() override;

  std::chrono::milliseconds LoadPeriod{3000};
  std::chrono::milliseconds SafetyPeriod{30000};

private:
  void StartHere(const QString& fileName, std::function<void()> done);
  void Finish();
  void Release();

  std::function<void()> done_;
  QSoundEffect* effect_ = nullptr;
  QMediaPlayer* media_ = nullptr;
  QAudioOutput* output_ = nullptr;
  QTimer* safety_ = nullptr;
  bool started_ = false;
};
