#include "uPackMessages.h"

#include "uCrypt.h"

using C = TCmdCode;

// --- One-to-one messages -----------------------------------------------------------------------------------------

QByteArray TCmdSingleChat::Write() const
{
  TPackWriter w(MinLength + int(Html.size()));
  WriteHead(w, C::CmdSingleChat, HeadLayout::S, Head);
  w.Text(26, 30, CleanText(NickName));
  w.Time(57, SendTime);
  w.I32(65, Receiver.value);
  w.I32(69, Price3D);
  w.I32(74, qint32(Html.size()));
  w.Bytes(78, Html);
  return w.take();
}

TParseResult<TCmdSingleChat> TCmdSingleChat::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdSingleChat");
  TCmdSingleChat b;
  ReadStart(r, {C::CmdSingleChat}, MinLength);
  b.Head = ReadHead(r, HeadLayout::S);
  b.NickName = r.Text(26, 30, TTextClean::Clean);
  b.SendTime = r.Time(57);
  b.Receiver = TUserNo(r.I32(65));
  b.Price3D = r.I32(69);
  b.Html = r.Bytes(78, r.DataLength(74, 78));
  return r.Finish(b);
}

QByteArray TAnsOfflineMsg::Write() const
{
  TPackWriter w(MinLength + int(Html.size()));
  WriteHead(w, C::AnsOfflineMsg, HeadLayout::None, {});
  w.I32(14, Sender.value);
  w.Time(22, Time);
  w.I32(34, qint32(Html.size()));
  w.Bytes(38, Html);
  return w.take();
}

TParseResult<TAnsOfflineMsg> TAnsOfflineMsg::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsOfflineMsg");
  TAnsOfflineMsg b;
  ReadStart(r, {C::AnsOfflineMsg}, MinLength);
  b.Sender = TUserNo(r.I32(14));
  b.Time = r.Time(22);
  b.Html = r.Bytes(38, r.DataLength(34, 38));
  return r.Finish(b);
}

// --- Emoticon catalogues -----------------------------------------------------------------------------------------

QByteArray TAnsEmotionList::Write() const
{
  TPackWriter w(26 + TEmotionEntry::Size * int(Emotions.size()));
  WriteHead(w, C::AnsEmotionList, HeadLayout::None, {});
  w.I32(22, qint32(Emotions.size()));
  for (int i = 0; i < Emotions.size(); ++i) {
    const int o = 26 + TEmotionEntry::Size * i;
    w.I32(o + 0, Emotions[i].EmotionID);
    w.Text(o + 4, 30, Emotions[i].Name);
  }
  return w.take();
}

TParseResult<TAnsEmotionList> TAnsEmotionList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsEmotionList");
  TAnsEmotionList b;
  ReadStart(r, {C::AnsEmotionList}, 26);
  const int n = r.Count(22, 26, TEmotionEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    const int o = 26 + TEmotionEntry::Size * i;
    TEmotionEntry e;
    e.EmotionID = r.I32(o + 0);
    e.Name = r.Text(o + 4, 30, TTextClean::Clean);
    b.Emotions.append(e);
  }
  return r.Finish(b);
}

QByteArray TAnsEmotion3DList::Write() const
{
  TPackWriter w(26 + TEmotion3DEntry::Size * int(Emotions.size()));
  WriteHead(w, C::AnsEmotion3DList, HeadLayout::None, {});
  w.I32(22, qint32(Emotions.size()));
  for (int i = 0; i < Emotions.size(); ++i) {
    const int o = 26 + TEmotion3DEntry::Size * i;
    w.I32(o + 0, Emotions[i].EmotionID);
    w.I32(o + 4, Emotions[i].Price);
  }
  return w.take();
}

TParseResult<TAnsEmotion3DList> TAnsEmotion3DList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsEmotion3DList");
  TAnsEmotion3DList b;
  ReadStart(r, {C::AnsEmotion3DList}, 26);
  const int n = r.Count(22, 26, TEmotion3DEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    const int o = 26 + TEmotion3DEntry::Size * i;
    b.Emotions.append(TEmotion3DEntry{r.I32(o + 0), r.I32(o + 4)});
  }
  return r.Finish(b);
}

// --- Magic emoticons ---------------------------------------------------------------------------------------------

QByteArray TCmdMagicEmotion::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::S, Head);
  if (Code == C::CmdMultiMagicEmotion) {
    w.Text(26, 10, ChatId);
  }
  w.Text(37, 30, CleanText(NickName));
  w.I32(68, Receiver.value);
  w.Text(72, 30, ReceiverName);
  w.I32(103, MagicNo);
  w.Text(107, 20, MagicName);
  return w.take();
}

TParseResult<TCmdMagicEmotion> TCmdMagicEmotion::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMagicEmotion");
  TCmdMagicEmotion b;
  b.Code = ReadStart(r, {C::CmdMagicEmotion, C::CmdMultiMagicEmotion}, Length);
  b.Head = ReadHead(r, HeadLayout::S);
  if (b.Code == C::CmdMultiMagicEmotion) {
    b.ChatId = r.Text(26, 10);
  }
  b.NickName = r.Text(37, 30, TTextClean::Clean);
  b.Receiver = TUserNo(r.I32(68));
  b.ReceiverName = r.Text(72, 30, TTextClean::Clean);
  b.MagicNo = r.I32(103);
  b.MagicName = r.Text(107, 20, TTextClean::Clean);
  return r.Finish(b);
}

QByteArray TAnsMagicEmotion::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsMagicEmotion, HeadLayout::None, {});
  w.I32(18, Result);
  w.I32(33, Receiver.value);
  w.Text(72, 30, ReceiverName);
  return w.take();
}

TParseResult<TAnsMagicEmotion> TAnsMagicEmotion::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsMagicEmotion");
  TAnsMagicEmotion b;
  ReadStart(r, {C::AnsMagicEmotion}, Length);
  b.Result = r.I32(18);
  b.Receiver = TUserNo(r.I32(33));
  b.ReceiverName = r.Text(72, 30, TTextClean::Clean);
  return r.Finish(b);
}

QByteArray TMultiMagicEmotionResult::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdMultiMagicEmotion, HeadLayout::None, {});
  w.I32(18, Result);
  w.Text(22, 10, ChatId);
  w.Text(72, 30, MemberName);
  return w.take();
}

TParseResult<TMultiMagicEmotionResult> TMultiMagicEmotionResult::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMultiMagicEmotion result");
  TMultiMagicEmotionResult b;
  ReadStart(r, {C::CmdMultiMagicEmotion}, Length);
  b.Result = r.I32(18);
  b.ChatId = r.Text(22, 10);
  b.MemberName = r.Text(72, 30, TTextClean::Clean);
  return r.Finish(b);
}

QByteArray TCmdMultiMagicEmotionArrive::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdMultiMagicEmotionArrive, HeadLayout::None, {});
  w.I32(18, Sender.value);
  w.Text(26, 10, ChatId);
  w.Text(37, 30, NickName);
  w.I32(103, MagicNo);
  w.Text(107, 20, MagicName);
  return w.take();
}

TParseResult<TCmdMultiMagicEmotionArrive> TCmdMultiMagicEmotionArrive::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMultiMagicEmotionArrive");
  TCmdMultiMagicEmotionArrive b;
  ReadStart(r, {C::CmdMultiMagicEmotionArrive}, Length);
  b.Sender = TUserNo(r.I32(18));
  b.ChatId = r.Text(26, 10);
  b.NickName = r.Text(37, 30, TTextClean::Clean);
  b.MagicNo = r.I32(103);
  b.MagicName = r.Text(107, 20, TTextClean::Clean);
  return r.Finish(b);
}

// --- Crowds ------------------------------------------------------------------------------------------------------

QByteArray TCmdCreateCrowd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdCreateCrowd, HeadLayout::CreateCrowd, Head);
  w.I32(14, Window);
  w.I32(26, -1);
  w.Text(30, 30, CrowdName);
  w.Text(61, 200, Description);
  return w.take();
}

TParseResult<TCmdCreateCrowd> TCmdCreateCrowd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdCreateCrowd");
  TCmdCreateCrowd b;
  ReadStart(r, {C::CmdCreateCrowd}, Length);
  b.Window = r.I32(14);
  b.Head = ReadHead(r, HeadLayout::CreateCrowd);
  b.CrowdName = r.Text(30, 30, TTextClean::Clean);
  b.Description = r.Text(61, 200);
  return r.Finish(b);
}

QByteArray TAnsCreateCrowd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsCreateCrowd, HeadLayout::None, {});
  w.I32(14, Window);
  w.I32(26, CrowdID.value);
  w.Text(30, 30, CrowdName);
  w.Text(61, 200, Description);
  return w.take();
}

TParseResult<TAnsCreateCrowd> TAnsCreateCrowd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsCreateCrowd");
  TAnsCreateCrowd b;
  ReadStart(r, {C::AnsCreateCrowd}, Length);
  b.Window = r.I32(14);
  b.CrowdID = TCrowdNo(r.I32(26));
  b.CrowdName = r.Text(30, 30, TTextClean::Clean);
  b.Description = r.Text(61, 200);
  return r.Finish(b);
}

QByteArray TCmdCrowdMember::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::C, Head);
  w.I32(14, Window);
  w.I32(26, CrowdID.value);
  w.I32(30, Member.value);
  return w.take();
}

TParseResult<TCmdCrowdMember> TCmdCrowdMember::Read(QByteArrayView packet)
{
  TPackReader r(packet, "crowd member command");
  TCmdCrowdMember b;
  b.Code = ReadStart(
      r, {C::CmdAddCrowdUser, C::CmdDelCrowdUser, C::CmdAddCrowdAdmin, C::CmdDelCrowdAdmin, C::CmdExitCrowd}, Length);
  b.Window = r.I32(14);
  b.Head = ReadHead(r, HeadLayout::C);
  b.CrowdID = TCrowdNo(r.I32(26));
  b.Member = TUserNo(r.I32(30));
  return r.Finish(b);
}

QByteArray TAnsCrowdMember::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::None, {});
  w.I32(14, Window);
  w.I32(26, CrowdID.value);
  w.I32(30, Member.value);
  w.I32(34, Result);
  return w.take();
}

TParseResult<TAnsCrowdMember> TAnsCrowdMember::Read(QByteArrayView packet)
{
  TPackReader r(packet, "crowd member answer");
  TAnsCrowdMember b;
  b.Code = ReadStart(
      r, {C::AnsAddCrowdUser, C::AnsDelCrowdUser, C::AnsAddCrowdAdmin, C::AnsDelCrowdAdmin, C::AnsExitCrowd}, Length);
  b.Window = r.I32(14);
  b.CrowdID = TCrowdNo(r.I32(26));
  b.Member = TUserNo(r.I32(30));
  b.Result = r.I32(34);
  return r.Finish(b);
}

QByteArray TCmdModifyCrowd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdModifyCrowd, HeadLayout::None, {});
  w.I32(14, Window);
  w.I32(22, CrowdID.value);
  w.Text(26, 30, CrowdName);
  w.Text(57, 200, Description);
  return w.take();
}

TParseResult<TCmdModifyCrowd> TCmdModifyCrowd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdModifyCrowd");
  TCmdModifyCrowd b;
  ReadStart(r, {C::CmdModifyCrowd}, Length);
  b.Window = r.I32(14);
  b.CrowdID = TCrowdNo(r.I32(22));
  b.CrowdName = r.Text(26, 30, TTextClean::Clean);
  b.Description = r.Text(57, 200);
  return r.Finish(b);
}

QByteArray TAnsModifyCrowd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsModifyCrowd, HeadLayout::None, {});
  w.I32(14, Window);
  w.I32(26, Value);
  return w.take();
}

TParseResult<TAnsModifyCrowd> TAnsModifyCrowd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsModifyCrowd");
  TAnsModifyCrowd b;
  ReadStart(r, {C::AnsModifyCrowd}, Length);
  b.Window = r.I32(14);
  b.Value = r.I32(26);
  return r.Finish(b);
}

QByteArray TAnsCrowdList::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsCrowdList, HeadLayout::None, {});
  WriteCrowdRec(w, 22, Crowd);
  return w.take();
}

TParseResult<TAnsCrowdList> TAnsCrowdList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsCrowdList");
  TAnsCrowdList b;
  ReadStart(r, {C::AnsCrowdList}, Length);
  b.Crowd = ReadCrowdRec(r, 22);
  return r.Finish(b);
}

QByteArray TCmdCrowdChat::Write() const
{
  TPackWriter w(MinLength + int(Html.size()));
  WriteHead(w, C::CmdCrowdChat, HeadLayout::CrowdChat, Head);
  w.Text(26, 30, NickName);
  w.Time(57, SendTime);
  w.I32(65, CrowdID.value);
  w.I32(69, 0);
  w.I32(73, Price3D);
  w.U8(77, 1);
  w.I32(78, qint32(Html.size()));
  w.Bytes(82, Html);
  return w.take();
}

TParseResult<TCmdCrowdChat> TCmdCrowdChat::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdCrowdChat");
  TCmdCrowdChat b;
  ReadStart(r, {C::CmdCrowdChat}, MinLength);
  b.Head = ReadHead(r, HeadLayout::CrowdChat);
  b.NickName = r.Text(26, 30, TTextClean::Clean);
  b.SendTime = r.Time(57);
  b.CrowdID = TCrowdNo(r.I32(65));
  b.Price3D = r.I32(73);
  b.Html = r.Bytes(82, r.DataLength(78, 82));
  return r.Finish(b);
}

// --- Multi-person chat -------------------------------------------------------------------------------------------

QByteArray TCmdMultiChat::Write() const
{
  TPackWriter w(MinLength + int(Html.size()));
  WriteHead(w, C::CmdMultiChat, HeadLayout::MultiChat, Head);
  w.Text(22, 30, NickName);
  w.I32(53, Head.SessionID.value);
  w.Text(57, 10, ChatId);
  w.Text(68, 30, NickName);
  w.Time(99, SendTime);
  w.I32(107, Receiver.value);
  w.I32(111, Price3D);
  w.I32(116, qint32(Html.size()));
  w.Bytes(120, Html);
  return w.take();
}

TParseResult<TCmdMultiChat> TCmdMultiChat::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMultiChat");
  TCmdMultiChat b;
  ReadStart(r, {C::CmdMultiChat}, MinLength);
  b.Head = ReadHead(r, HeadLayout::MultiChat);
  b.Head.SessionID = TSessionId(r.I32(53));
  b.NickName = r.Text(22, 30, TTextClean::Clean);
  b.ChatId = r.Text(57, 10);
  b.SendTime = r.Time(99);
  b.Receiver = TUserNo(r.I32(107));
  b.Price3D = r.I32(111);
  b.Html = r.Bytes(120, r.DataLength(116, 120));
  return r.Finish(b);
}

QByteArray TCmdMultiChatJoin::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdMultiChatJoin, HeadLayout::AddrOnly, Head);
  w.U8(18, Host ? 1 : 0);
  w.I32(19, Receiver.value);
  w.Text(23, 10, ChatId);
  WriteUserRec(w, 34, PeerSafeCopy(Member));
  return w.take();
}

TParseResult<TCmdMultiChatJoin> TCmdMultiChatJoin::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMultiChatJoin");
  TCmdMultiChatJoin b;
  ReadStart(r, {C::CmdMultiChatJoin}, Length);
  b.Head = ReadHead(r, HeadLayout::AddrOnly);
  b.Host = r.U8(18) == 1;
  b.Receiver = TUserNo(r.I32(19));
  b.ChatId = r.Text(23, 10);
  b.Member = ReadUserRec(r, 34);
  return r.Finish(b);
}

QByteArray TCmdMultiChatQuit::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdMultiChatQuit, HeadLayout::AddrOnly, Head);
  w.I32(18, Leaving.value);
  w.Text(22, 10, ChatId);
  w.U8(33, Host ? 1 : 0);
  w.I32(34, Receiver.value);
  return w.take();
}

TParseResult<TCmdMultiChatQuit> TCmdMultiChatQuit::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdMultiChatQuit");
  TCmdMultiChatQuit b;
  ReadStart(r, {C::CmdMultiChatQuit}, Length);
  b.Head = ReadHead(r, HeadLayout::AddrOnly);
  b.Leaving = TUserNo(r.I32(18));
  b.ChatId = r.Text(22, 10);
  b.Host = r.U8(33) == 1;
  b.Receiver = TUserNo(r.I32(34));
  return r.Finish(b);
}

// --- Chat rooms --------------------------------------------------------------------------------------------------

QByteArray TAnsRoomList::Write() const
{
  TPackWriter w(30 + TRoomEntry::Size * int(Rooms.size()));
  WriteHead(w, Code, HeadLayout::None, {});
  const qint32 count = qint32(Rooms.size());
  w.I32(26, Code == C::AnsFavoriteRooms ? count - 1 : count);
  for (int i = 0; i < Rooms.size(); ++i) {
    const int o = 30 + TRoomEntry::Size * i;
    w.Text(o + 0, 37, Rooms[i].ClassKey);
    w.I32(o + 38, Rooms[i].RoomNo);
    w.Text(o + 42, 30, Rooms[i].RoomName);
  }
  return w.take();
}

TParseResult<TAnsRoomList> TAnsRoomList::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsRoomList");
  TAnsRoomList b;
  b.Code = ReadStart(r, {C::AnsRoomList, C::AnsFavoriteRooms}, 30);
  int n = 0;
  if (b.Code == C::AnsFavoriteRooms) {
    // The last index, or (from a server that sends a count) the number of entries.
    const qint32 last = r.I32(26);
    const int held = (r.size() - 30) / TRoomEntry::Size;
    if (r.ok() && (last < -1 || last > held)) {
      r.Fail(QStringLiteral("favourite-room index %1 with %2 entries in the packet").arg(last).arg(held));
    }
    n = r.ok() ? qMin(last + 1, held) : 0;
  } else {
    n = r.Count(26, 30, TRoomEntry::Size);
  }
  for (int i = 0; i < n && r.ok(); ++i) {
    const int o = 30 + TRoomEntry::Size * i;
    TRoomEntry e;
    e.ClassKey = r.Text(o + 0, 37);
    e.RoomNo = r.I32(o + 38);
    e.RoomName = r.Text(o + 42, 30, TTextClean::Clean);
    b.Rooms.append(e);
  }
  return r.Finish(b);
}

QByteArray TAnsRoomClass::Write() const
{
  TPackWriter w(30 + TRoomClassEntry::Size * int(Classes.size()));
  WriteHead(w, C::AnsRoomClass, HeadLayout::None, {});
  w.I32(26, qint32(Classes.size()));
  for (int i = 0; i < Classes.size(); ++i) {
    const int o = 30 + TRoomClassEntry::Size * i;
    w.Text(o + 0, 20, Classes[i].ClassKey);
    w.Text(o + 21, 38, Classes[i].ClassName);
  }
  return w.take();
}

TParseResult<TAnsRoomClass> TAnsRoomClass::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsRoomClass");
  TAnsRoomClass b;
  ReadStart(r, {C::AnsRoomClass}, 30);
  const int n = r.Count(26, 30, TRoomClassEntry::Size);
  for (int i = 0; i < n && r.ok(); ++i) {
    const int o = 30 + TRoomClassEntry::Size * i;
    TRoomClassEntry e;
    e.ClassKey = r.Text(o + 0, 20);
    e.ClassName = r.Text(o + 21, 38, TTextClean::Clean);
    b.Classes.append(e);
  }
  return r.Finish(b);
}

QByteArray TCmdInviteToRoom::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdInviteToRoom, HeadLayout::AddrAndUser, Head);
  w.Text(22, 30, NickName);
  w.I32(53, Friend.value);
  w.I32(57, RoomNo);
  return w.take();
}

TParseResult<TCmdInviteToRoom> TCmdInviteToRoom::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdInviteToRoom");
  TCmdInviteToRoom b;
  ReadStart(r, {C::CmdInviteToRoom}, Length);
  b.Head = ReadHead(r, HeadLayout::AddrAndUser);
  b.NickName = r.Text(22, 30, TTextClean::Clean);
  b.Friend = TUserNo(r.I32(53));
  b.RoomNo = r.I32(57);
  return r.Finish(b);
}
