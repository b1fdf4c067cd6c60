// The viewing side of the media relay: a control socket logs in to the relay with the number of the user to
// watch and learns the media endpoint; a media socket subscribes there to the wanted channels (the subscription is
// also the keep-alive, every 30 s), receives the forwarded datagrams and asks for the missing ones.
#pragma once

#include "zavRelayClient.h"

#include <QString>
#include <QTimer>

#include <atomic>

class TRecvClient {
public:
  // Receive thread; the payload is valid only during the call.
  using TDataEvent = std::function<void(TRecvClient* sender, int channel, const char* pack, int size)>;
  using TStateEvent = std::function<void(TClientState)>;

  TRecvClient(TUserNo watched, int videoSingle, std::unique_ptr<TDatagramEndpoint> control = nullptr,
              std::unique_ptr<TDatagramEndpoint> media = nullptr, TMediaClock clock = {});
  ~TRecvClient();
  TRecvClient(const TRecvClient&) = delete;
  TRecvClient& operator=(const TRecvClient&) = delete;

  void Start(uint16_t port, int32_t address);
  // Tells the media endpoint twice that this viewer leaves, then closes both sockets.
  void Stop();
  // Index 0 switches every channel (0x00FFFFFF) on or off, 1..32 one channel; another index changes nothing.  A
  // changed mask is sent at once while connected.
  void SetChannel(int index, bool on);
  quint32 Mask() const { return FMask.load(); }
  void SendSubscribe();
  // One tick of the timer: a login while logging in, a subscription once connected.
  void TimerTick();

  TClientState State() const { return FState.load(); }
  bool Connected() const { return FConnected.load(); }
  TUserNo Watched() const { return FWatched; }
  int32_t MediaAddress() const { return FMediaAddr; }
  uint16_t MediaPort() const { return FMediaPort; }
  TBufferUDP& MediaSocket() { return FMedia; }

  TDataEvent OnData;
  TStateEvent OnStateChange;  // owner thread
  TRelayProof Proof;          // shown in the login and every subscription

private:
  void ReadControl(int32_t ip, uint16_t port, int32_t size, const char* data);
  // Receive thread: a datagram on the media socket that is not media (the relay's cookie).
  void ReadMediaControl(int32_t size, const char* data);
  void Answered(const TAnsTransRecvLogin& ans);
  void SetState(TClientState state);

  TUserNo FWatched;
  int FVideoSingle;
  std::unique_ptr<TDatagramEndpoint> FControl;
  TBufferUDP FMedia;
  QObject FContext;
  QTimer FTimer;
  int FCounter = 0;
  int32_t FAddress = 0;
  uint16_t FPort = 0;
  int32_t FMediaAddr = 0;
  uint16_t FMediaPort = 0;
  QByteArray FText;
  QByteArray FCookie;  // the relay's, for the media socket (owner thread)
  std::atomic<quint32> FMask{0};
  std::atomic<TClientState> FState{csIdle};
  std::atomic<bool> FConnected{false};
};

// The component a viewer pane keeps.  With the self flag set it subscribes to nothing and raises nothing.
class TzavRecvUDP {
public:
  // Receive thread.
  using TOnAVPack = std::function<void(TzavRecvUDP* sender, quint8 channel, const char* pack, int size)>;

  TzavRecvUDP() = default;
  ~TzavRecvUDP() { Stop(); }

  void Start(TUserNo watched, const QString& nick, int videoSingle, bool video, bool audio, uint16_t port,
             int32_t address, bool self);
  void Stop();

  TUserNo UserID() const { return FUser; }
  const QString& NickName() const { return FNick; }
  bool Self() const { return FSelf; }
  TRecvClient* Client() { return FClient.get(); }

  TOnAVPack OnAVPack;
  TEndpointFactory EndpointFactory;  // tests put doubles in place of the sockets
  TMediaClock Clock;
  TRelayProof Proof;  // the viewer, handed to the client

private:
  TUserNo FUser;
  QString FNick;
  bool FSelf = false;
  std::atomic<bool> FStarted{false};
  std::unique_ptr<TRecvClient> FClient;
};
