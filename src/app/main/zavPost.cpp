// zavpost: sends one window message to a running program of the same user, as the sibling programs do.
//   zavpost [--class TfrmChatIM] MSG [WPARAM [LPARAM [TEXT]]]
// TEXT goes as zero-terminated UTF-8 data (message 74 carries the nickname there).
#include "zavLocalMessages.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QString windowClass = QStringLiteral("TfrmChatIM");
  if (args.size() >= 2 && args.first() == QLatin1String("--class")) {
    windowClass = args.at(1);
    args = args.mid(2);
  }
  bool ok = !args.isEmpty() && args.size() <= 4;
  TLocalMessage message;
  if (ok)
    message.Msg = args.at(0).toInt(&ok);
  if (ok && args.size() > 1)
    message.WParam = args.at(1).toLongLong(&ok);
  if (ok && args.size() > 2)
    message.LParam = args.at(2).toLongLong(&ok);
  if (ok && args.size() > 3)
    message.Data = args.at(3).toUtf8() + '\0';
  if (!ok) {
    std::fprintf(stderr, "usage: zavpost [--class CLASS] MSG [WPARAM [LPARAM [TEXT]]]\n");
    return 2;
  }
  if (!SendLocalMessage(windowClass, message)) {
    std::fprintf(stderr, "zavpost: no %s is listening\n", qPrintable(windowClass));
    return 1;
  }
  return 0;
}
