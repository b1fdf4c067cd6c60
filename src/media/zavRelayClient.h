// What the sending and the viewing relay clients share: their states, the login key, and the hand-over of
// receive-thread events to the thread that owns the client.
#pragma once

#include "uBufferUdp.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

enum TClientState { csIdle = 0, csLogging = 1, csConnected = 2, csRefused = 3, csNoAnswer = 4 };

// Who a viewer is, as the relay must be shown: the own user and its relay ticket (RelayTicket of the session).
struct TRelayProof {
  TUserNo User;
  QByteArray Ticket;
};

// Makes the datagram endpoints of a client; empty gives real sockets.
using TEndpointFactory = std::function<std::unique_ptr<TDatagramEndpoint>()>;

namespace zavRelayClient {
constexpr int LoginIntervalMs = 2000;
constexpr int MaxLogins = 10;
constexpr int KeepAliveMs = 30000;
constexpr int SlotCount = 200;
constexpr int SlotSize = 2048;

// The login key: the decimal VideoSingle setting through the text scrambler, cut to 20 characters.
QByteArray LoginKey(int videoSingle);
std::unique_ptr<TDatagramEndpoint> MakeEndpoint(const TEndpointFactory& factory);

// Runs fn on the thread of the context object: at once when already there, queued otherwise (dropped when the
// context is gone by then).
void RunOn(QObject& context, std::function<void()> fn);
}  // namespace zavRelayClient
