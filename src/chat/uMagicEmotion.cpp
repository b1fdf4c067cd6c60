/*
 * Builds magic-emoticon commands from the own user record and pushes them through the function
 * bound by SetSend. It also turns the four packet kinds registered in RegisterHandlers into
 * signals once they parse. A packet that fails to parse is logged and raises no signal. The static
 * helpers build the result and arrival texts and read picker and movie addresses, without touching
 * any state.
 */
#include "uMagicEmotion.h"

#include "uCrypt.h"
#include "zavCutText.h"
#include "zavDebug.h"

TMagicEmotions::TMagicEmotions(const TUserRec& own, QObject* parent) : QObject(parent), own_(own) {}

void TMagicEmotions::RegisterHandlers(TPackManage& manage)
{
  using C = TCmdCode;
  manage.Register(C::CmdMagicEmotion, [this](const QByteArray& p) { DoCmdMagicEmotion(p); });
  manage.Register(C::AnsMagicEmotion, [this](const QByteArray& p) { DoAnsMagicEmotion(p); });
  manage.Register(C::CmdMultiMagicEmotion, [this](const QByteArray& p) { DoMultiMagicEmotionResult(p); });
  manage.Register(C::CmdMultiMagicEmotionArrive, [this](const QByteArray& p) { DoCmdMultiMagicEmotionArrive(p); });
}

// Shared by both send paths: the header fields and nickname come from own_, the nickname is
// cleaned, and both names are cut to 30 characters. SendMulti then overwrites Code and ChatId.
TCmdMagicEmotion TMagicEmotions::Command(TUserNo to, const QString& toName, qint32 number) const
{
  TCmdMagicEmotion cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.NickName = CutText(CleanText(own_.NickName), 30);
  cmd.Receiver = to;
  cmd.ReceiverName = CutText(toName, 30);
  cmd.MagicNo = number;
  return cmd;
}

bool TMagicEmotions::Send(TUserNo to, const QString& toName, qint32 number)
{
  // A nonzero LoginState counts as not signed in. Without a bound send function nothing can go out
  // either.
  if (own_.LoginState != 0 || !send_)
    return false;
  send_(Command(to, toName, number).Write());
  return true;
}

int TMagicEmotions::SendMulti(const QString& chatId, const QList<std::pair<TUserNo, QString>>& members, qint32 number)
{
  if (own_.LoginState != 0 || !send_)
    return 0;
  int sent = 0;
  for (const auto& [member, nick] : members) {
    // The own number is skipped, so the count covers only the others: three members including
    // oneself give 2.
    if (member == own_.UserID)
      continue;
    TCmdMagicEmotion cmd = Command(member, nick, number);
    cmd.Code = TCmdCode::CmdMultiMagicEmotion;
    cmd.ChatId = chatId;
    send_(cmd.Write());
    ++sent;
  }
  return sent;
}

void TMagicEmotions::DoCmdMagicEmotion(const QByteArray& packet)
{
  const auto cmd = TCmdMagicEmotion::Read(packet);
  if (!cmd) {
    DebugError(QStringLiteral("DoCmdMagicEmotion: ") + cmd.error());
    return;
  }
  emit magicArrived(cmd->Head.UserID.value, cmd->NickName, cmd->MagicNo, cmd->MagicName);
}

void TMagicEmotions::DoAnsMagicEmotion(const QByteArray& packet)
{
  const auto ans = TAnsMagicEmotion::Read(packet);
  if (!ans) {
    DebugError(QStringLiteral("AnsMagicEmotion: ") + ans.error());
    return;
  }
  // The receiver number travels with the signal so a window can tell whether the answer concerns
  // its own friend.
  emit resultArrived(ans->Receiver.value, ans->Result, ResultText(ans->Result, ans->ReceiverName));
}

void TMagicEmotions::DoMultiMagicEmotionResult(const QByteArray& packet)
{
  const auto ans = TMultiMagicEmotionResult::Read(packet);
  if (!ans) {
    DebugError(QStringLiteral("CmdMultiMagicEmotion: ") + ans.error());
    return;
  }
  emit multiResultArrived(ans->ChatId, ans->Result, ResultText(ans->Result, ans->MemberName));
}

void TMagicEmotions::DoCmdMultiMagicEmotionArrive(const QByteArray& packet)
{
  const auto cmd = TCmdMultiMagicEmotionArrive::Read(packet);
  if (!cmd) {
    DebugError(QStringLiteral("CmdMultiMagicEmotionArrive: ") + cmd.error());
    return;
  }
  emit multiMagicArrived(cmd->ChatId, cmd->NickName, cmd->MagicNo, cmd->MagicName);
}

QString TMagicEmotions::ResultText(qint32 result, const QString& name)
{
  switch (result) {
  case MagicSent: return QStringLiteral("魔法表情 ") + name + QStringLiteral(" 发送成功");
  case MagicNotOnline: return QStringLiteral("魔法表情发送失败, 该好友不在线");
  case MagicUnknown: return QStringLiteral("魔法表情发送失败, 指定的魔法表情不存在");
  case MagicNoMoney: return QStringLiteral("魔法表情发送失败, 余额不足请充值");
  default: return QStringLiteral("魔法表情发送失败, 错误代码 %1").arg(result);
  }
}

QString TMagicEmotions::ReceivedText(const QString& nickName, const QString& name)
{
  return QStringLiteral("你收到来自 ") + nickName + QStringLiteral(" 的魔法表情 ") + name;
}

QString TMagicEmotions::MultiReceivedText(const QString& nickName, const QString& name)
{
  return QStringLiteral("收到来自 ") + nickName + QStringLiteral(" 的魔法表情 ") + name;
}

std::optional<qint32> TMagicEmotions::PickedNumber(const QString& address)
{
  const qsizetype bar = address.indexOf(QLatin1Char('|'));
  // indexOf gives -1 when there is no bar, and a bar inside the first seven characters is rejected
  // too. For example, "abcdefg12|x" has its bar at 9, so mid(7, 2) is "12" and the result is 12.
  if (bar < 7)
    return std::nullopt;
  const QString text = address.mid(7, bar - 7).trimmed();
  bool ok = false;
  // Base 10 parsing fails on empty or non-numeric text, which gives nullopt rather than 0.
  const qint32 number = text.toInt(&ok, 10);
  if (!ok)
    return std::nullopt;
  return number;
}

QString TMagicEmotions::MovieAddress(const QString& base, qint32 number)
{
  // "%.4d" pads to at least four digits with zeros, so 7 gives "0007.swf"; larger numbers keep all
  // their digits. The base is joined as is, with no separator added.
  return base + QString::asprintf("%.4d", number) + QStringLiteral(".swf");
}
