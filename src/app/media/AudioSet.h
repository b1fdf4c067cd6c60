// The audio settings window, made at start-up and shown from the chat windows' audio menu: the recording input
// for songs, voice or karaoke, the playback and recording devices of "AVSet.ini", the volumes of the four mixer
// lines, and a microphone test with a level meter.  Its controls (and the device lists) are built the first time
// it shows or is used.
#pragma once

#include "AudioMixer.h"

#include <QWidget>

#include <memory>

class QButtonGroup;
class QComboBox;
class QLabel;
class QProgressBar;
class QCheckBox;
class QSlider;
class QTimer;
class TQtAudioInput;

class TfrmAudio : public QWidget {
  Q_OBJECT
public:
  explicit TfrmAudio(QWidget* parent = nullptr);
  ~TfrmAudio() override;

  // 0 "放歌", 1 "语音", 2 "卡拉OK".
  void SelectAudioInput(int mode);
  // Line 0 speakers, 1 microphone, 2 wave-out, 3 synthesizer; 0..65535.
  void SetLineVolume(int line, int value);
  int GetLineVolume(int line) const;

  const TAudioInputLists& InputLists() const { return lists_; }
  int MicLevel() const { return level_; }
  void EnsureBuilt();

protected:
  void showEvent(QShowEvent* event) override;

private:
  void chkTestClick(bool on);
  void cbDeviceChange();
  void LevelTimerTimer();
  void ShowInput();

  TAudioInputLists lists_;
  QString avSetPath_;
  QButtonGroup* modes_ = nullptr;
  QLabel* lblInput_ = nullptr;
  QComboBox* cbIn_ = nullptr;
  QComboBox* cbOut_ = nullptr;
  QSlider* sliders_[4] = {};
  QCheckBox* chkTest_ = nullptr;
  QProgressBar* pbLevel_ = nullptr;
  QTimer* levelTimer_ = nullptr;
  std::unique_ptr<TQtAudioInput> test_;
  int level_ = 0;
};
