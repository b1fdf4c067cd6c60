/*
 * Plays one notification file at a time on the object's own thread, because Start and Stop only
 * queue calls to StartHere and Finish. StartHere ends whatever was playing, then sends WAV files
 * to a QSoundEffect and all other formats to a QMediaPlayer with its own QAudioOutput. One
 * single-shot timer bounds each file: it runs for LoadPeriod while loading and is restarted with
 * SafetyPeriod once the file is ready. Each way out goes through Finish, which releases the
 * objects and runs the stored done callback once.
 */
#include "zavSoundPlayerQt.h"

#include "zavDebug.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

TQtSoundPlayer::TQtSoundPlayer(QObject* parent) : QObject(parent)
{
  // Whichever period it was started with, its timeout finishes the current file.
  safety_ = new QTimer(this);
  safety_->setSingleShot(true);
  connect(safety_, &QTimer::timeout, this, [this] { Finish(); });
}

TQtSoundPlayer::~TQtSoundPlayer()
{
  Release();
  // A pending done callback still runs when the player is destroyed, so whoever queued the file is
  // told it ended.
  if (done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }
}

void TQtSoundPlayer::Start(const QString& fileName, std::function<void()> done)
{
  // Queued, so StartHere runs on the thread this object lives on, whatever thread calls Start.
  QMetaObject::invokeMethod(
      this, [this, fileName, done = std::move(done)]() mutable { StartHere(fileName, std::move(done)); },
      Qt::QueuedConnection);
}

void TQtSoundPlayer::Stop()
{
  // Queued like Start, so a Stop runs after any Start queued before it.
  QMetaObject::invokeMethod(
      this, [this] { Finish(); }, Qt::QueuedConnection);
}

void TQtSoundPlayer::StartHere(const QString& fileName, std::function<void()> done)
{
  Finish();  // one file at a time, even if a caller forgets to wait
  done_ = std::move(done);
  started_ = false;
  // Lower-cased, so "WAV" and "wav" take the same path.
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  if (suffix == QLatin1String("mid") || suffix == QLatin1String("midi") || suffix == QLatin1String("rmi")) {
    DebugMsg(QStringLiteral("TSoundThread: MIDI is not played: ") + fileName);
    // done_ is already set, so the callback runs at once.
    Finish();
    return;
  }
  if (QMediaDevices::audioOutputs().isEmpty()) {
    Finish();  // no sound device: nothing to do, and not an error
    return;
  }
  // First bound: loading. It is restarted with SafetyPeriod once the file is ready.
  safety_->start(LoadPeriod);
  const QUrl url = QUrl::fromLocalFile(fileName);
  if (suffix == QLatin1String("wav")) {
    effect_ = new QSoundEffect(this);
    // Ready can be reported more than once; started_ makes only the first one play.
    connect(effect_, &QSoundEffect::statusChanged, this, [this] {
      if (!effect_)
        return;
      if (effect_->status() == QSoundEffect::Error)
        Finish();
      else if (effect_->status() == QSoundEffect::Ready && !started_) {
        started_ = true;
        safety_->start(SafetyPeriod);
        effect_->play();
      }
    });
    // Only a stop after playback began counts as the end; before that, isPlaying is false anyway.
    connect(effect_, &QSoundEffect::playingChanged, this, [this] {
      if (effect_ && started_ && !effect_->isPlaying())
        Finish();
    });
    effect_->setSource(url);
    return;
  }
  output_ = new QAudioOutput(this);
  media_ = new QMediaPlayer(this);
  media_->setAudioOutput(output_);
  // play() is already called below, so loading only switches the timer from the load bound to the
  // playing bound.
  connect(media_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
      Finish();
    else if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) && !started_) {
      started_ = true;
      safety_->start(SafetyPeriod);
    }
  });
  connect(media_, &QMediaPlayer::errorOccurred, this, [this] { Finish(); });
  media_->setSource(url);
  media_->play();
}

void TQtSoundPlayer::Release()
{
  safety_->stop();
  if (effect_) {
    // Disconnected before stop, so the status signals stop() raises cannot re-enter Finish;
    // deleteLater because this may run inside one of that object's own signals.
    effect_->disconnect(this);
    effect_->stop();
    effect_->deleteLater();
    effect_ = nullptr;
  }
  if (media_) {
    media_->disconnect(this);
    media_->stop();
    media_->deleteLater();
    media_ = nullptr;
  }
  if (output_) {
    output_->deleteLater();
    output_ = nullptr;
  }
}

void TQtSoundPlayer::Finish()
{
  Release();
  if (done_) {
    // Cleared before the call, so a later Finish from the timer, an error or Stop finds no
    // callback and does nothing.
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }
}
