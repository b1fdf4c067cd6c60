// The dispatcher of inbound command packets.  It keeps a table from command code to handler; each subsystem
// registers the handlers it owns, so the dispatcher stays small and every handler can be tested alone.
//
// Dispatch runs on the main thread, one packet at a time.  A packet reaches a handler only when it starts with the
// magic 56, carries a code of the inbound table and a handler is registered for it; everything else is dropped
// without effect.  A handler that throws is logged ("Dispatch <code>: ...") and dispatch goes on.
//
// The media, file-transfer and desktop-viewing family (50001..50024) keeps one receive buffer per code: the packet
// must hold at least the fixed length of its code (shorter ones are dropped), and that many bytes are copied into
// the code's buffer, which the handler gets; the next packet of the same code overwrites it.
#pragma once

#include "zavChatCommand.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <unordered_map>

class TPackManage {
public:
  // packet: the whole decrypted packet (or the family buffer), valid only during the call.
  using THandler = std::function<void(const QByteArray& packet)>;

  enum class TResult {
    Handled,  // a handler ran and returned
    Failed,   // a handler ran and threw
    Ignored,  // a code outside the inbound table, or one without a handler (no-op codes included)
    Dropped,  // not a packet (no magic, under 8 bytes) or shorter than its code's fixed length
  };

  static constexpr qint32 FamilyFirst = 50001;
  static constexpr qint32 FamilyLast = 50024;

  explicit TPackManage(QString soundFolder = {});

  const QString& SoundFolder() const { return soundFolder_; }

  // Sets (or, with an empty handler, removes) the handler of a code.  False for a code outside the inbound table.
  bool Register(TCmdCode code, THandler handler);
  bool Register(qint32 code, THandler handler);
  bool HasHandler(qint32 code) const;

  TResult Dispatch(const QByteArray& packet);

  // Whether the client acts on the code at all (the codes of the inbound table, ignored ones included).
  static bool IsInboundCode(qint32 code);
  // The smallest packet handed to the code's handler: the fixed length for the 50001..50024 family, 8 otherwise
  // (the body readers check their own lengths).
  static int MinLength(qint32 code);
  static bool IsFamilyCode(qint32 code) { return code >= FamilyFirst && code <= FamilyLast; }

  // The receive buffer of a family code (empty before the first packet of that code).
  QByteArray FamilyBuffer(qint32 code) const;

private:
  QString soundFolder_;
  std::unordered_map<qint32, THandler> handlers_;
  std::unordered_map<qint32, QByteArray> buffers_;
};
