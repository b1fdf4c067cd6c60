// The audio settings window and the video display on a real (offscreen or X) display: the input lists of
// "audioconfig.ini", the input chosen per mode, the line volumes, the microphone test, and frames drawn in a panel.
// ZAV_SHOW_WINDOWS_MS keeps each window on screen that long, for a look at it.
#include "AudioSet.h"
#include "VideoDisplay.h"
#include "VideoSource.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

void Linger(QWidget& w)
{
  const int ms = qEnvironmentVariableIntValue("ZAV_SHOW_WINDOWS_MS");
  w.show();
  QElapsedTimer t;
  t.start();
  do
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  while (t.elapsed() < ms);
}

class MediaWindowsTest : public ::testing::Test {
protected:
  QTemporaryDir home;
  void SetUp() override
  {
    qputenv("ZAV_HOME", home.path().toUtf8());
    QFile f(home.filePath("audioconfig.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[InMic]\r\nCount=2\r\ninMic_1=Front Mic\r\ninMic_2=Rear Mic\r\n"
        "[InMixer]\r\nCount=1\r\nInWave_1=Stereo Mix\r\n");
  }
  void TearDown() override { qunsetenv("ZAV_HOME"); }
};

TEST(AudioInputChoice, ListedNamesFirstThenAMonitorThenTheDefault)
{
  const TAudioInputLists lists{{"Front Mic"}, {"Stereo Mix"}};
  struct TCase {
    int mode;
    QStringList available;
    QString chosen;
  };
  const std::vector<TCase> cases = {
      {aimVoice, {"Monitor of Null Output", "front mic"}, "front mic"},
      {aimVoice, {"Monitor of Null Output"}, ""},
      {aimSongs, {"Front Mic", "Stereo Mix"}, "Stereo Mix"},
      {aimSongs, {"Front Mic", "Monitor of Null Output"}, "Monitor of Null Output"},
      {aimKaraoke, {"Front Mic"}, ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ChooseAudioInput(c.mode, lists, c.available), c.chosen)
        << c.mode << " " << c.available.join(',').toStdString();
}

TEST_F(MediaWindowsTest, AudioSettingsWindow)
{
  TfrmAudio form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("音频设置"));
  EXPECT_EQ(form.InputLists().Mic, (QStringList{"Front Mic", "Rear Mic"}));
  EXPECT_EQ(form.InputLists().Mixer, (QStringList{"Stereo Mix"}));

  form.SelectAudioInput(aimKaraoke);
  EXPECT_FALSE(TAudioMixer::Instance().MicMuted());
  EXPECT_TRUE(form.findChild<QRadioButton*>("rbMode2")->isChecked());
  for (int mode : {aimSongs, aimVoice}) {
    form.SelectAudioInput(mode);
    EXPECT_TRUE(TAudioMixer::Instance().MicMuted()) << mode;
  }
  form.SelectAudioInput(7);
  EXPECT_EQ(TAudioMixer::Instance().InputMode(), aimVoice);

  form.SetLineVolume(mlMicrophone, 30000);
  EXPECT_EQ(form.GetLineVolume(mlMicrophone), 30000);
  form.SetLineVolume(mlSpeakers, 70000);
  EXPECT_EQ(form.GetLineVolume(mlSpeakers), 65535);
  EXPECT_EQ(form.GetLineVolume(9), 0);
  form.SetLineVolume(mlMicrophone, 65535);

  // The microphone test runs on whatever input the system has (none at all is fine).
  form.findChild<QCheckBox*>("chkTest")->setChecked(true);
  Linger(form);
  EXPECT_GE(form.MicLevel(), 0);
  form.findChild<QCheckBox*>("chkTest")->setChecked(false);
}

TEST(VideoDisplayWidget, DrawsFramesAndKeepsTheLastOne)
{
  TVideoDisplay display;
  display.resize(320, 240);
  const QByteArray frame = TTestPatternSource::Frame(2, 0, 0);
  display.ShowFrame(frame.constData(), int(frame.size()));
  EXPECT_FALSE(display.HasFrame()) << "nothing is drawn before Show";
  display.Show();
  display.ShowFrame(frame.constData(), int(frame.size()));
  ASSERT_TRUE(display.HasFrame());
  // The picture stands upright: frame 0 has its square at the top left, below it the white bar, the black bar on
  // the right.
  EXPECT_EQ(display.Image().pixelColor(2, 2), QColor(200, 40, 40));
  EXPECT_EQ(display.Image().pixelColor(2, 100), QColor(255, 255, 255));
  EXPECT_EQ(display.Image().pixelColor(300, 100), QColor(0, 0, 0));
  display.ShowFrame(nullptr, 0);
  EXPECT_TRUE(display.HasFrame());
  QByteArray lying = frame;
  TVideoFrameHead h = *TVideoFrameHead::ReadHead(lying.constData(), int(lying.size()));
  h.Width = 4000;
  h.Write(lying.data());
  display.ShowFrame(lying.constData(), int(lying.size()));
  EXPECT_EQ(display.Image().width(), 320);
  QTemporaryDir dir;
  EXPECT_TRUE(display.SaveBitmap(dir.filePath("still.bmp")));
  EXPECT_EQ(QImage(dir.filePath("still.bmp")).size(), QSize(320, 240));
  display.resize(3, 2);  // a tiny panel still draws
  display.repaint();
  Linger(display);
}

}  // namespace
