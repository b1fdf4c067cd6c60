// The sockets of the token server (plain reliable channel) and the IM server (TEA-encrypted channel) around one
// TImServer.  Datagrams complete on the channels' receive threads; they are queued under a lock and processed on
// the thread that owns this object (one wake-up per batch, through an eventfd), so the server logic never runs
// concurrently.  A message to the IM port is acknowledged to its sender only once the server has taken it and
// what it stored is on disk: each batch is one transaction, committed before its acknowledgements go out, so a
// crash never loses what a client saw acknowledged and the disk is synced once per batch, not per message.  Password
// derivations run on a small pool of their own; their results come back through the same wake-up and are finished on
// this thread too.
#pragma once

#include "uPackUdp.h"
#include "zavImServer.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace zav::server {

class TPasswordPool;

class TServerNet : public QObject {
  Q_OBJECT
public:
  TServerNet(TServerStore& store, const TServerOptions& options, QObject* parent = nullptr);
  ~TServerNet() override;

  // Opens the token port and the IM port (token port + 1); false with the reason when a port cannot be opened.
  bool start(QString* error);
  // Tells every signed-in client that the server closes; returns how many.
  int closeAll();
  // New limits and periods (ports and workers stay as opened).
  void setOptions(const TServerOptions& options);

  TImServer& core() { return *m_core; }
  quint16 tokenPort() const;
  quint16 imPort() const;

private:
  struct TInbound {
    bool token;
    qint32 ip;
    quint16 port;
    QByteArray data;
    TPackUdp::TAckTicket ack{};  // of an IM message, released once it is handled
    quint64 tag = 0;             // with no data: the channel's report on a tracked message
    bool delivered = false;
  };
  void enqueue(bool token, qint32 ip, quint16 port, const char* data, int len, TPackUdp::TAckTicket ack = {});
  void push(TInbound&& in);
  void drain();
  void wake();

  TServerStore& m_store;
  TServerOptions m_options;
  std::unique_ptr<TPackUdp> m_token;
  std::unique_ptr<TzavUDP> m_im;
  std::unique_ptr<TImServer> m_core;
  std::unique_ptr<TPasswordPool> m_passwords;  // its completions run on this object's thread, in drain()
  QTimer m_sweep;
  int m_wakeFd = -1;  // an eventfd the receive threads write to; its notifier drains the queue
  std::unique_ptr<QSocketNotifier> m_wake;
  std::mutex m_lock;
  std::mutex m_boundLock;
  std::unordered_set<quint64> m_bound;  // addresses of live sessions, for the IM channel's receive thread
  std::vector<TInbound> m_queue;
  bool m_wakePending = false;
};

}  // namespace zav::server
