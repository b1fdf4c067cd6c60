#include "PackManage.h"

#include "zavDebug.h"

#include <exception>

namespace {

// Every code a client receives from the IM server.  19901, 19906, 19908, 50009 and 50010 are accepted and ignored.
constexpr qint32 kInboundCodes[] = {
    10002, 10012, 10013, 10022, 10027, 10032, 10037, 10047, 10057, 10062, 10067, 10072, 10082,
    10086, 10122, 10132, 10137, 10151, 10152, 11002, 11022, 11032, 11042, 11052, 11062, 11082,
    11092, 11101, 19001, 19003, 19010, 19051, 19901, 19906, 19908, 20001, 20011, 20099, 20101,
    20102, 30012, 30014, 30016, 30090, 50001, 50002, 50004, 50005, 50006, 50007, 50008, 50009,
    50010, 50011, 50012, 50013, 50014, 50015, 50016, 50017, 50018, 50021, 50022, 50023, 50024,
};

}  // namespace

TPackManage::TPackManage(QString soundFolder) : soundFolder_(std::move(soundFolder)) {}

bool TPackManage::IsInboundCode(qint32 code)
{
  for (const qint32 c : kInboundCodes)
    if (c == code)
      return true;
  return false;
}

int TPackManage::MinLength(qint32 code)
{
  if (IsFamilyCode(code)) {
    const TCmdInfo* info = FindCmdInfo(code);
    if (info && info->length > 0)
      return info->length;
  }
  return 8;
}

bool TPackManage::Register(TCmdCode code, THandler handler)
{
  return Register(CodeOf(code), std::move(handler));
}

bool TPackManage::Register(qint32 code, THandler handler)
{
  if (!IsInboundCode(code))
    return false;
  if (handler)
    handlers_[code] = std::move(handler);
  else
    handlers_.erase(code);
  return true;
}

bool TPackManage::HasHandler(qint32 code) const
{
  return handlers_.count(code) != 0;
}

QByteArray TPackManage::FamilyBuffer(qint32 code) const
{
  const auto it = buffers_.find(code);
  return it == buffers_.end() ? QByteArray() : it->second;
}

TPackManage::TResult TPackManage::Dispatch(const QByteArray& packet)
{
  const std::optional<qint32> code = PeekCmdCode(packet);
  if (!code)
    return TResult::Dropped;
  if (!IsInboundCode(*code))
    return TResult::Ignored;
  if (packet.size() < MinLength(*code))
    return TResult::Dropped;
  // The family's packets are first copied, at their fixed length, into the buffer of their code; the handler
  // gets its own copy, which stays valid even if the handler dispatches another packet of the same code.
  QByteArray body = packet;
  if (IsFamilyCode(*code)) {
    body = packet.left(MinLength(*code));
    buffers_[*code] = body;
  }
  const auto it = handlers_.find(*code);
  if (it == handlers_.end())
    return TResult::Ignored;
  // A copy of the handler: it may register or remove handlers (its own included) while it runs.
  const THandler handler = it->second;
  try {
    handler(body);
    return TResult::Handled;
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("Dispatch %1: %2").arg(*code).arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    DebugError(QStringLiteral("Dispatch %1: unknown exception").arg(*code));
  }
  return TResult::Failed;
}
