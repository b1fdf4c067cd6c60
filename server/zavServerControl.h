// The running server's local control socket ("control.sock" in the data folder, owner-only): the notice
// command of zavserver writes one JSON line to it and reads one JSON line back.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <utility>

class QLocalServer;
class QLocalSocket;

namespace zav::server {

class TServerControl : public QObject {
  Q_OBJECT
public:
  // A system message (web = open as a web address) for one account (to > 0) or for every signed-in client, and
  // with queue also for those not signed in; returns how many were sent now and how many were queued.
  struct TNotice {
    bool web = false;
    QString text;
    qint32 to = 0;
    bool queue = false;
  };
  using TNoticeHandler = std::function<std::pair<int, int>(const TNotice& notice)>;

  explicit TServerControl(TNoticeHandler onNotice, QObject* parent = nullptr);
  ~TServerControl() override;

  bool listen(const QString& path);
  QString errorText() const { return m_error; }

private:
  void onConnection();
  void onReadable(QLocalSocket* socket);

  TNoticeHandler m_onNotice;
  QLocalServer* m_server;
  QString m_error;
};

}  // namespace zav::server
