#include "uCrowdChat.h"

#include "uCrypt.h"
#include "uPackBuffer.h"
#include "uPackMessages.h"
#include "zavChatHtml.h"
#include "zavCutText.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavParsed.h"

#include <algorithm>

TCrowdChat::TCrowdChat(TCrowdManage& crowds, const TUserRec& own, QObject* parent)
    : QObject(parent), crowds_(crowds), own_(own)
{}

void TCrowdChat::RegisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::CmdCrowdChat, [this](const QByteArray& p) { DoCmdCrowdChat(p); });
}

void TCrowdChat::DoCmdCrowdChat(const QByteArray& packet)
{
  const TParseResult<TCmdCrowdChat> cmd = TCmdCrowdChat::Read(packet);
  if (!Parsed(cmd, "DoCmdCrowdChat"))
    return;
  const TUserNo author = cmd->Head.UserID;
  if (author == own_.UserID || author.value <= 0)
    return;
  {
    const std::lock_guard guard(csUser);
    if (!crowds_.Find(cmd->CrowdID)) {
      // A crowd this client left or was removed from, or a late message after a change of account.
      DebugMsg(QStringLiteral("DoCmdCrowdChat: message for unknown crowd %1 dropped").arg(cmd->CrowdID.value));
      return;
    }
  }
  // Only the reduced text is kept, and a message the server sends again (it did not hear it acknowledged) once.
  const QString nick = HtmlEncode(cmd->NickName);
  const QString text = ReduceChatHtml(TextFromGbk(cmd->Html));
  if (store_ && store_->IsOpen()) {
    if (store_->HasCrowdMessage(cmd->CrowdID, author, cmd->SendTime, text))
      return;
    if (!store_->AppendCrowdMessage(cmd->CrowdID, author, false, cmd->SendTime, text, nick))
      DebugError(QStringLiteral("DoCmdCrowdChat: the message could not be stored"));
  }
  {
    const std::lock_guard guard(csUser);
    if (TCrowd* crowd = crowds_.Find(cmd->CrowdID))
      ++crowd->UnreadCount;
  }
  emit crowdChatArrived(cmd->CrowdID.value);
}

TCrowdChat::TSendResult TCrowdChat::SendCrowdChat(TCrowdNo crowd, const QString& html, qint32 totalPrice)
{
  if (own_.LoginState != 0)
    return TSendResult::NotSignedIn;
  {
    const std::lock_guard guard(csUser);
    if (!crowds_.Find(crowd))
      return TSendResult::UnknownCrowd;
  }
  const QByteArray bytes = GbkFromText(html);
  if (bytes.size() > kMaxChatHtmlBytes)
    return TSendResult::TooLong;
  TCmdCrowdChat cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.NickName = CutText(CleanText(own_.NickName), 30);
  cmd.SendTime = QDateTime::currentDateTime();
  cmd.CrowdID = crowd;
  cmd.Price3D = totalPrice;
  cmd.Html = bytes;
  if (send_)
    send_(cmd.Write());
  return TSendResult::Sent;
}

TMessageItems TCrowdChat::TakeUnread(TCrowdNo crowd)
{
  TMessageItems items;
  if (store_ && store_->IsOpen() && !store_->TakeCrowdMessages(crowd, false, items))
    DebugError(QStringLiteral("TakeUnread: the store could not be read"));
  const std::lock_guard guard(csUser);
  if (TCrowd* c = crowds_.Find(crowd))
    c->UnreadCount = 0;
  return items;
}

bool TCrowdChat::SendCreateCrowd(qint32 window, const QString& name, const QString& description)
{
  if (own_.LoginState != 0 || !send_)
    return false;
  TCmdCreateCrowd cmd;
  cmd.Window = window;
  cmd.Head = HeadFieldsOf(own_);
  cmd.CrowdName = name;
  cmd.Description = description;
  send_(cmd.Write());
  return true;
}

bool TCrowdChat::SendModifyCrowd(qint32 window, TCrowdNo crowd, const QString& name, const QString& description)
{
  if (own_.LoginState != 0 || !send_)
    return false;
  TCmdModifyCrowd cmd;
  cmd.Window = window;
  cmd.CrowdID = crowd;
  cmd.CrowdName = name;
  cmd.Description = description;
  send_(cmd.Write());
  return true;
}

bool TCrowdChat::SendCrowdMember(TCmdCode code, qint32 window, TCrowdNo crowd, TUserNo member)
{
  if (own_.LoginState != 0 || !send_)
    return false;
  TCmdCrowdMember cmd;
  cmd.Code = code;
  cmd.Window = window;
  cmd.Head = HeadFieldsOf(own_);
  cmd.CrowdID = crowd;
  cmd.Member = member;
  send_(cmd.Write());
  return true;
}

// ---- rules of the crowd windows ----------------------------------------------------------------------------------

TCrowdRole CrowdRoleOf(const TCrowd& crowd, TUserNo user)
{
  if (crowd.Owner == user)
    return TCrowdRole::Owner;
  return crowd.IsAdmin(user) ? TCrowdRole::Admin : TCrowdRole::Member;
}

int CrowdMemberInsertIndex(const std::vector<bool>& onlineInTree, bool online)
{
  const int count = static_cast<int>(onlineInTree.size());
  if (!online || count == 0)
    return count;
  // After the last online node that has only online nodes or nothing above its run: the first offline run's start.
  int at = count;
  while (at > 0 && !onlineInTree[static_cast<std::size_t>(at - 1)])
    --at;
  return at;
}

std::vector<TUserNo> CrowdSettingsOrder(const TCrowd& crowd, const std::vector<TUserNo>& rows)
{
  std::vector<TUserNo> out = rows;
  const auto rank = [&](TUserNo u) { return u == crowd.Owner ? 0 : crowd.IsAdmin(u) ? 1 : 2; };
  std::stable_sort(out.begin(), out.end(), [&](TUserNo a, TUserNo b) { return rank(a) < rank(b); });
  return out;
}

TCrowdButtons CrowdButtonsFor(TCrowdRole me, TCrowdRole selected)
{
  TCrowdButtons b;
  switch (me) {
  case TCrowdRole::Owner:
    if (selected == TCrowdRole::Owner)
      b.RemoveMember = b.SetAdmin = b.UnsetAdmin = false;
    else if (selected == TCrowdRole::Admin)
      b.SetAdmin = false;
    else
      b.UnsetAdmin = false;
    break;
  case TCrowdRole::Admin:
    if (selected == TCrowdRole::Member)
      b.SetAdmin = b.UnsetAdmin = false;
    else
      b.RemoveMember = b.SetAdmin = b.UnsetAdmin = false;
    break;
  case TCrowdRole::Member: b = TCrowdButtons{false, false, false, false}; break;
  }
  return b;
}
