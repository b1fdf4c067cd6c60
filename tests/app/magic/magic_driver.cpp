// Shows the magic emoticon windows for a person to look at under a display (not run by ctest):
//   magic_driver --picker URL            the picker at the mouse with the page of the address
//   magic_driver --play MOVIE.swf        a plain window with the player above it, playing the movie
// Stays up for --seconds S (default 8); a pick or the end of the movie is printed.
#include "zavSelectFlash.h"
#include "zavShowFlash.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const auto value = [&](const char* name) {
    const qsizetype i = args.indexOf(QString::fromLatin1(name));
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
  };
  const int seconds = value("--seconds").isEmpty() ? 8 : value("--seconds").toInt();
  QLabel below(QStringLiteral("<h2 style='color:#0d5db3'>与 张三 聊天中</h2><p>这是下面的一个普通窗口。</p>"));
  if (!value("--picker").isEmpty()) {
    OpenSelectFlash(value("--picker"), [](qint32 number) { std::printf("picked %d\n", number); });
  } else if (!value("--play").isEmpty()) {
    below.setAlignment(Qt::AlignTop | Qt::AlignLeft);
    below.setStyleSheet(QStringLiteral("background: #eef4fb; padding: 12px"));
    below.resize(640, 480);
    below.move(40, 40);
    below.show();
    auto* player = new TfrmShowFlash;
    player->SetTimeout(seconds * 1000);
    QObject::connect(player, &TfrmShowFlash::finished, [](const QString& why) {
      std::printf("finished: %s\n", why.toUtf8().constData());
      std::fflush(stdout);
    });
    player->move(120, 80);
    player->Play(value("--play"));
  } else {
    std::fprintf(stderr, "usage: magic_driver (--picker URL | --play MOVIE.swf) [--seconds S]\n");
    return 2;
  }
  QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  return app.exec();
}
