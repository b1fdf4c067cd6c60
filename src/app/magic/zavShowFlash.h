// The magic emoticon player: a borderless, top-most tool window whose page plays a Flash movie with Ruffle (laid
// beside the program in Flash/).  Where the movie shows the colour 206, 207, 206 the window is transparent.  The
// player closes and frees itself when the movie sends any command to its container, when the movie cannot be
// played, after a time-out, or on a click.
//
// Movies come from two places only: the configured "GetFlash" address over http or https, fetched once into a
// cache of the data folder, or the program folder's Picture/Magic/.  Only a number is ever taken from a message.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QNetworkAccessManager;
class QTimer;
class QWebEngineView;

class TfrmShowFlash : public QWidget {
  Q_OBJECT

public:
  static constexpr int kWidth = 455, kHeight = 391;
  static constexpr int kTimeoutMs = 20'000;

  explicit TfrmShowFlash(QWidget* parent = nullptr);
  ~TfrmShowFlash() override;

  // Plays a movie file (a local path) and shows the window; the time-out starts.
  void Play(const QString& moviePath);
  // The period after which the player closes by itself (tests shorten it).
  void SetTimeout(int ms);
  QWebEngineView* View() const { return view_; }
  // What closed it: "command", "timeout", "click", "error"; empty while it plays.
  const QString& CloseReason() const { return reason_; }

signals:
  // The page reports (the part after "zavflash:"): "playing", "command NAME", "click", "error ...".
  void pageSaid(const QString& what);
  void finished(const QString& reason);

public slots:
  void Finish(const QString& reason);

private:
  void PageSaid(const QString& what);

  QWebEngineView* view_ = nullptr;
  QTimer* timeout_ = nullptr;
  QString reason_;
};

// Where the movies of magic emoticons are found.
struct TMagicMovieSource {
  QString baseAddress;    // [URL] GetFlash: movies there are fetched over http or https
  QString programFolder;  // with "/": Picture/Magic/ beside the program
  QString cacheFolder;    // with "/": fetched movies are kept here
  qint64 maxBytes = 8 * 1024 * 1024;
  int fetchTimeoutMs = 20'000;
};

// Finds the movie of a number and calls done with its local path (empty when there is none).  A movie at an http or
// https base address is fetched into the cache the first time; the program folder's copy is used when there is
// no such address or it cannot be fetched.  done runs on the main thread, later or at once.
void FindMagicMovie(const TMagicMovieSource& source, qint32 number, QNetworkAccessManager* net,
                    std::function<void(const QString& path)> done);

// Plays the magic emoticon of the number in a new player (several may be on screen at once).  The player, once
// shown, is passed to shown when given.
void PlayMagicEmotion(const TMagicMovieSource& source, qint32 number, std::function<void(TfrmShowFlash*)> shown = {});
