// The running server's local control socket ("control.sock" in the data folder, owner-only): the notice
// command of zavserver writes one JSON line to it and reads one JSON line back.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace zav::server {

class TServerControl : public QObject {
  Q_OBJECT
public:
  // Sends a system message (web = open as a web address) to every signed-in client; returns how many.
  using TNoticeHandler = std::function<int(bool web, const QString& text)>;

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
