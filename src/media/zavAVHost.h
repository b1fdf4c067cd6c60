// The main window's side of the shared sender: it asks the IM server for the own relay endpoint, takes the answer
// only when it names the own user, and counts the uses the sessions take.  The first use starts the sender on that
// endpoint; when the last use is given back the endpoint is released (CmdFreeTransAddr) and forgotten, so the next
// session asks for a new one.
#pragma once

#include "PackManage.h"
#include "zavAVSend.h"
#include "zavChatCommand.h"

#include <QString>

#include <functional>
#include <optional>

struct TRelayEndpoint {
  qint32 Addr = 0;  // network order
  quint16 Port = 0;
  friend bool operator==(const TRelayEndpoint&, const TRelayEndpoint&) = default;
};

// Dotted text of an address in network order, and back (strict dotted IPv4, no names).
QString RelayAddrText(qint32 addr);
std::optional<qint32> RelayAddrOf(const QString& dotted);
// A relay endpoint a peer named, as this client may send to it: a unicast address and a port, and a loopback
// address only when the client's own server is on loopback too.  nullopt otherwise.
std::optional<TRelayEndpoint> CheckedRelay(const QString& dotted, qint32 port, qint32 serverAddr);

class TzavAVHost {
public:
  struct TEnv {
    std::function<void(const QByteArray&)> send;  // to the IM server
    std::function<THeadFields()> head;            // the own session values
    std::function<QString()> nick;                // the own nick
    int videoSingle = 1000;                       // Config.ini [Set] VideoSingle
    int deviceIndex = 0;                          // AVSet.ini [AVSet] VideoDrvIndex
  };

  explicit TzavAVHost(TEnv env);
  ~TzavAVHost();
  TzavAVHost(const TzavAVHost&) = delete;
  TzavAVHost& operator=(const TzavAVHost&) = delete;

  void RegisterHandlers(TPackManage& manage);
  void UnregisterHandlers(TPackManage& manage);
  // CmdGetTransAddr.
  void AskRelay();
  void DoAnsTransAddr(const QByteArray& packet);
  std::optional<TRelayEndpoint> OwnRelay() const { return FOwn; }

  // One use of the shared sender (audio alone unless video); false, and nothing counted, without an own endpoint.
  bool StartSend(bool video);
  // Gives one use back; at the last the endpoint is released and forgotten.  Without a use counted: nothing.
  void StopSend(bool video);
  int Uses() const { return FUses; }
  TzavAVSend& Sender() { return FSend; }

private:
  TEnv FEnv;
  TzavAVSend FSend;
  std::optional<TRelayEndpoint> FOwn;
  int FUses = 0;
};
