// The sending side of the media relay: one socket that logs in to the user's own relay endpoint and pushes the
// encoded audio and video there on numbered channels, answering the relay's resend requests from its rings.
#pragma once

#include "zavRelayClient.h"

#include <QString>
#include <QTimer>

#include <atomic>

class TSendClient {
public:
  using TStateEvent = std::function<void(TClientState)>;

  explicit TSendClient(std::unique_ptr<TDatagramEndpoint> endpoint = nullptr, TMediaClock clock = {});
  ~TSendClient();
  TSendClient(const TSendClient&) = delete;
  TSendClient& operator=(const TSendClient&) = delete;

  void Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address);
  // The relay is not told.
  void Stop();
  // Only while connected; dropped otherwise.
  void SendMediaData(int channel, const char* data, int len);

  TClientState State() const { return FState.load(); }
  bool Connected() const { return FConnected.load(); }
  TBufferUDP& Socket() { return FSocket; }
  // One tick of the login timer (every 2 s while logging in).
  void LoginTimerTick();

  TStateEvent OnStateChange;  // owner thread
  QByteArray Ticket;          // the user's relay ticket, shown in the login

private:
  void ReadAnswer(int32_t ip, uint16_t port, int32_t size, const char* data);
  void Answered(const TAnsTransSendLogin& ans);
  void SetState(TClientState state);

  TBufferUDP FSocket;
  QObject FContext;
  QTimer FTimer;
  int FCounter = 0;
  TUserNo FUser;
  QString FNick;
  int FVideoSingle = 1000;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  std::atomic<TClientState> FState{csIdle};
  std::atomic<bool> FConnected{false};
};

// The component the media session keeps: a client made on start and freed on stop.
class TzavSendUDP {
public:
  TzavSendUDP() = default;
  ~TzavSendUDP() { Stop(); }

  void Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address);
  void Stop();
  void SendMediaData(int channel, const char* data, int len);

  TUserNo UserID() const { return FUser; }
  const QString& NickName() const { return FNick; }
  int32_t Address() const { return FAddress; }
  uint16_t Port() const { return FPort; }
  TSendClient* Client() { return FClient.get(); }

  TEndpointFactory EndpointFactory;  // tests put a double in place of the socket
  TMediaClock Clock;
  QByteArray Ticket;  // the user's relay ticket, handed to the client

private:
  TUserNo FUser;
  QString FNick;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  std::unique_ptr<TSendClient> FClient;
};
