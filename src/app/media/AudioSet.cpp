/*
 * Shows the audio settings: the input mode, the recording and playback devices, four line volumes
 * and a test level meter. The constructor only reads the mode device lists and the settings path.
 * The widgets are built once, on the first show or the first call that needs them. Mode and volume
 * changes go to the TAudioMixer singleton. Device choices are saved to "AVSet.ini". The test box
 * starts a TQtAudioInput whose callback stores a level, which a timer copies into the bar. A
 * change of mode or device restarts a running test so it records from the new input.
 */
#include "AudioSet.h"

#include "AudioCodec.h"
#include "zavChatCFG.h"
#include "zavMediaDeviceQt.h"
#include "zavPaths.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

TfrmAudio::TfrmAudio(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmAudio"));
  setWindowTitle(QStringLiteral("音频设置"));
  const QString configDir = ProgramConfigDir();
  lists_ = ReadAudioConfig(configDir + QStringLiteral("audioconfig.ini"));
  avSetPath_ = configDir + QStringLiteral("AVSet.ini");
}

void TfrmAudio::EnsureBuilt()
{
  // modes_ marks the widget as built. SelectAudioInput and SetLineVolume call this too, so they
  // work before the window was ever shown.
  if (modes_)
    return;
  auto* root = new QVBoxLayout(this);

  auto* inputBox = new QGroupBox(QStringLiteral("录音输入"), this);
  auto* inputLayout = new QVBoxLayout(inputBox);
  auto* modeRow = new QHBoxLayout;
  modes_ = new QButtonGroup(this);
  const QString modeNames[3] = {QStringLiteral("放歌"), QStringLiteral("语音"), QStringLiteral("卡拉OK")};
  for (int m = 0; m < 3; ++m) {
    auto* b = new QRadioButton(modeNames[m], inputBox);
    b->setObjectName(QStringLiteral("rbMode%1").arg(m));
    modes_->addButton(b, m);
    modeRow->addWidget(b);
  }
  inputLayout->addLayout(modeRow);
  lblInput_ = new QLabel(inputBox);
  lblInput_->setObjectName(QStringLiteral("lblInput"));
  inputLayout->addWidget(lblInput_);
  root->addWidget(inputBox);

  auto* deviceBox = new QGroupBox(QStringLiteral("设备"), this);
  auto* deviceForm = new QFormLayout(deviceBox);
  cbIn_ = new QComboBox(deviceBox);
  cbIn_->setObjectName(QStringLiteral("cbIn"));
  cbOut_ = new QComboBox(deviceBox);
  cbOut_->setObjectName(QStringLiteral("cbOut"));
  const TGuideCFG guide(avSetPath_);
  cbIn_->addItems(AudioInputNames());
  cbOut_->addItems(AudioOutputNames());
  // The saved indices are applied only when they fall inside the device lists present now;
  // otherwise the combo keeps its default entry. This happens before the combos are connected, so
  // it writes nothing back.
  if (guide.AudioInDrvIndex >= 0 && guide.AudioInDrvIndex < cbIn_->count())
    cbIn_->setCurrentIndex(guide.AudioInDrvIndex);
  if (guide.AudioOutDrvIndex >= 0 && guide.AudioOutDrvIndex < cbOut_->count())
    cbOut_->setCurrentIndex(guide.AudioOutDrvIndex);
  deviceForm->addRow(QStringLiteral("录音设备"), cbIn_);
  deviceForm->addRow(QStringLiteral("播放设备"), cbOut_);
  root->addWidget(deviceBox);

  auto* volumeBox = new QGroupBox(QStringLiteral("音量"), this);
  auto* volumeForm = new QFormLayout(volumeBox);
  const QString lineNames[4] = {QStringLiteral("扬声器"), QStringLiteral("麦克风"), QStringLiteral("波形"),
                                QStringLiteral("合成器")};
  for (int line = 0; line < 4; ++line) {
    auto* s = new QSlider(Qt::Horizontal, volumeBox);
    s->setObjectName(QStringLiteral("tbLine%1").arg(line));
    s->setRange(0, 65535);
    s->setSingleStep(1024);
    s->setPageStep(8192);
    s->setValue(GetLineVolume(line));
    // Each slider passes its value straight to the mixer for its own line.
    connect(s, &QSlider::valueChanged, this, [line](int v) { TAudioMixer::Instance().SetLineVolume(line, v); });
    sliders_[line] = s;
    volumeForm->addRow(lineNames[line], s);
  }
  root->addWidget(volumeBox);

  auto* testRow = new QHBoxLayout;
  chkTest_ = new QCheckBox(QStringLiteral("试音"), this);
  chkTest_->setObjectName(QStringLiteral("chkTest"));
  pbLevel_ = new QProgressBar(this);
  pbLevel_->setObjectName(QStringLiteral("pbLevel"));
  pbLevel_->setRange(0, 100);
  pbLevel_->setTextVisible(false);
  testRow->addWidget(chkTest_);
  testRow->addWidget(pbLevel_, 1);
  root->addLayout(testRow);

  // The bar is updated only by this 100 ms poll of level_, never from the input callback.
  levelTimer_ = new QTimer(this);
  levelTimer_->setInterval(100);
  connect(levelTimer_, &QTimer::timeout, this, &TfrmAudio::LevelTimerTimer);
  connect(chkTest_, &QCheckBox::toggled, this, &TfrmAudio::chkTestClick);
  // These are connected after the initial values are set, so building the widget neither saves
  // "AVSet.ini" nor starts a test.
  connect(modes_, &QButtonGroup::idClicked, this, &TfrmAudio::SelectAudioInput);
  connect(cbIn_, &QComboBox::currentIndexChanged, this, &TfrmAudio::cbDeviceChange);
  connect(cbOut_, &QComboBox::currentIndexChanged, this, &TfrmAudio::cbDeviceChange);

  // No button is checked when the mixer's mode has no button.
  if (QAbstractButton* b = modes_->button(TAudioMixer::Instance().InputMode()))
    b->setChecked(true);
  ShowInput();
  resize(340, sizeHint().height());
}

TfrmAudio::~TfrmAudio() = default;

void TfrmAudio::showEvent(QShowEvent* event)
{
  EnsureBuilt();
  QWidget::showEvent(event);
}

void TfrmAudio::SelectAudioInput(int mode)
{
  // Modes outside aimSongs..aimKaraoke are ignored.
  if (mode < aimSongs || mode > aimKaraoke)
    return;
  EnsureBuilt();
  // ChooseAudioInput picks the device for the mode from the configured lists and the inputs
  // present now.
  TAudioMixer::Instance().SelectInput(mode, ChooseAudioInput(mode, lists_, AudioInputNames()));
  if (QAbstractButton* b = modes_->button(mode))
    b->setChecked(true);
  ShowInput();
  if (chkTest_->isChecked()) {
    chkTestClick(false);
    chkTestClick(true);
  }
}

void TfrmAudio::ShowInput()
{
  const QString device = TAudioMixer::Instance().InputDevice();
  lblInput_->setText(QStringLiteral("当前输入：") + (device.isEmpty() ? QStringLiteral("默认设备") : device));
}

void TfrmAudio::SetLineVolume(int line, int value)
{
  EnsureBuilt();
  TAudioMixer::Instance().SetLineVolume(line, value);
  // The slider takes the value the mixer reports back, not value. Lines outside 0..3 still reach
  // the mixer but have no slider.
  if (line >= 0 && line < 4 && sliders_[line])
    sliders_[line]->setValue(TAudioMixer::Instance().LineVolume(line));
}

int TfrmAudio::GetLineVolume(int line) const
{
  return TAudioMixer::Instance().LineVolume(line);
}

void TfrmAudio::cbDeviceChange()
{
  // Both indices are saved whenever either combo changes.
  TGuideCFG guide(avSetPath_);
  guide.AudioInDrvIndex = cbIn_->currentIndex();
  guide.AudioOutDrvIndex = cbOut_->currentIndex();
  guide.Save();
  if (chkTest_->isChecked()) {
    chkTestClick(false);
    chkTestClick(true);
  }
}

void TfrmAudio::chkTestClick(bool on)
{
  // The old input is released first, so at most one test input exists at a time, and the bar
  // starts from zero.
  test_.reset();
  level_ = 0;
  pbLevel_->setValue(0);
  if (!on) {
    levelTimer_->stop();
    return;
  }
  // The input the mode chose, else the recording device of "AVSet.ini".
  const bool modeChose = !TAudioMixer::Instance().InputDevice().isEmpty();
  // When the mode chose a device, -1 is passed instead of the combo's index.
  test_ = std::make_unique<TQtAudioInput>(modeChose ? -1 : cbIn_->currentIndex());
  test_->Start([this](const char* pcm, int bytes) {
    // The data is 16-bit samples: for example, 3200 bytes give 1600 samples.
    level_ = zavAudio::Level(reinterpret_cast<const int16_t*>(pcm), bytes / 2);
  });
  levelTimer_->start();
}

void TfrmAudio::LevelTimerTimer()
{
  // The level is clamped to the bar's 0..100 range.
  pbLevel_->setValue(std::clamp(level_, 0, 100));
}
