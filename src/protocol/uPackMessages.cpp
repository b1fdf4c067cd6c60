/*
 * Each message body has one templated Fields method that maps its fields to absolute packet
 * offsets, plus Write and Read wrappers that pass the body type, its command code(s) and a length
 * to WriteBody or ReadBody. The same Fields runs in both directions: IO is a writer or reader
 * (IO::Writing tells them apart), and B is the const or mutable body. Write sizes the packet as a
 * fixed Length, as MinLength plus the Html size for chat bodies, or as the list header plus entry
 * size times count. Read gives a label, the codes it accepts and the minimum length the packet
 * must have.
 */
#include "uPackMessages.h"

#include "uPackFields.h"

using C = TCmdCode;
using enum TTextClean;

// --- One-to-one messages -----------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdSingleChat::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  // A text[N] field takes N + 1 bytes, so NickName at 26 with 30 ends at 56 and SendTime starts at
  // 57.
  io.Text(26, 30, b.NickName, CleanBoth);
  io.Time(57, b.SendTime);
  io.I32(65, b.Receiver);
  io.I32(69, b.Price3D);
  // The int32 length sits at 74 and the HTML bytes start at 78. Byte 73 is not written here.
  io.Data(74, 78, b.Html);
}

QByteArray TCmdSingleChat::Write() const
{
  // The packet length grows with the HTML. For example, 100 HTML bytes give a 178-byte packet.
  return WriteBody(*this, C::CmdSingleChat, MinLength + int(Html.size()));
}

TParseResult<TCmdSingleChat> TCmdSingleChat::Read(QByteArrayView packet)
{
  // Only the fixed part is required up front. The HTML length comes from the int32 at 74.
  return ReadBody<TCmdSingleChat>(packet, "CmdSingleChat", {C::CmdSingleChat}, MinLength);
}

template <class IO, class B>
void TAnsOfflineMsg::Fields(IO& io, B& b)
{
  // This body has no head fields, so the sender sits directly at 14.
  io.I32(14, b.Sender);
  io.Time(22, b.Time);
  io.Data(34, 38, b.Html);
}

QByteArray TAnsOfflineMsg::Write() const
{
  return WriteBody(*this, C::AnsOfflineMsg, MinLength + int(Html.size()));
}

TParseResult<TAnsOfflineMsg> TAnsOfflineMsg::Read(QByteArrayView packet)
{
  return ReadBody<TAnsOfflineMsg>(packet, "AnsOfflineMsg", {C::AnsOfflineMsg}, MinLength);
}

// --- Emoticon catalogues -----------------------------------------------------------------------------------------

template <class IO, class E>
void TEmotionEntry::Fields(IO& io, E& e, int o)
{
  // Offsets are relative to o, the entry's start. The name at o+4 takes 31 bytes, which leaves
  // byte o+35 unmapped and gives the 36-byte Size.
  io.I32(o + 0, e.EmotionID);
  io.Text(o + 4, 30, e.Name, Clean);
}

template <class IO, class B>
void TAnsEmotionList::Fields(IO& io, B& b)
{
  // The count is at 22 and the entries start at 26, each taking the entry type's Size bytes.
  io.List(22, 26, b.Emotions);
}

QByteArray TAnsEmotionList::Write() const
{
  // For example, 3 entries give 26 + 3 * 36 = 134 bytes.
  return WriteBody(*this, C::AnsEmotionList, 26 + TEmotionEntry::Size * int(Emotions.size()));
}

TParseResult<TAnsEmotionList> TAnsEmotionList::Read(QByteArrayView packet)
{
  // A 26-byte packet is the smallest accepted and holds an empty list.
  return ReadBody<TAnsEmotionList>(packet, "AnsEmotionList", {C::AnsEmotionList}, 26);
}

template <class IO, class E>
void TEmotion3DEntry::Fields(IO& io, E& e, int o)
{
  io.I32(o + 0, e.EmotionID);
  // The two int32 fields fill the 8-byte entry exactly.
  io.I32(o + 4, e.Price);
}

template <class IO, class B>
void TAnsEmotion3DList::Fields(IO& io, B& b)
{
  io.List(22, 26, b.Emotions);
}

QByteArray TAnsEmotion3DList::Write() const
{
  // For example, 5 entries give 26 + 5 * 8 = 66 bytes.
  return WriteBody(*this, C::AnsEmotion3DList, 26 + TEmotion3DEntry::Size * int(Emotions.size()));
}

TParseResult<TAnsEmotion3DList> TAnsEmotion3DList::Read(QByteArrayView packet)
{
  return ReadBody<TAnsEmotion3DList>(packet, "AnsEmotion3DList", {C::AnsEmotion3DList}, 26);
}

// --- Magic emoticons ---------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdMagicEmotion::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::S, b.Head);
  // The layout depends on Code, so Code must hold the right value before Fields runs in either
  // direction. For 10151, bytes 26 to 36 are not touched.
  if (b.Code == C::CmdMultiMagicEmotion) {
    io.Text(26, 10, b.ChatId);
  }
  io.Text(37, 30, b.NickName, CleanBoth);
  io.I32(68, b.Receiver);
  io.Text(72, 30, b.ReceiverName, Clean);
  io.I32(103, b.MagicNo);
  io.Text(107, 20, b.MagicName, Clean);
}

QByteArray TCmdMagicEmotion::Write() const
{
  // The stored Code decides which of the two command codes this struct writes.
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdMagicEmotion> TCmdMagicEmotion::Read(QByteArrayView packet)
{
  // Both the single and the multi-person code are accepted into this one struct.
  return ReadBody<TCmdMagicEmotion>(packet, "CmdMagicEmotion", {C::CmdMagicEmotion, C::CmdMultiMagicEmotion}, Length);
}

template <class IO, class B>
void TAnsMagicEmotion::Fields(IO& io, B& b)
{
  // Result is at 18 and Receiver at 33. The bytes between them are not mapped.
  io.I32(18, b.Result);
  io.I32(33, b.Receiver);
  io.Text(72, 30, b.ReceiverName, Clean);
}

QByteArray TAnsMagicEmotion::Write() const
{
  return WriteBody(*this, C::AnsMagicEmotion, Length);
}

TParseResult<TAnsMagicEmotion> TAnsMagicEmotion::Read(QByteArrayView packet)
{
  return ReadBody<TAnsMagicEmotion>(packet, "AnsMagicEmotion", {C::AnsMagicEmotion}, Length);
}

template <class IO, class B>
void TMultiMagicEmotionResult::Fields(IO& io, B& b)
{
  io.I32(18, b.Result);
  // ChatId sits at 22 here but at 26 in the client's 20101 command, even though both share the
  // same code.
  io.Text(22, 10, b.ChatId);
  io.Text(72, 30, b.MemberName, Clean);
}

QByteArray TMultiMagicEmotionResult::Write() const
{
  // The code is the same 20101 that TCmdMagicEmotion writes in its multi form, so the receiving
  // side must know which body it expects.
  return WriteBody(*this, C::CmdMultiMagicEmotion, Length);
}

TParseResult<TMultiMagicEmotionResult> TMultiMagicEmotionResult::Read(QByteArrayView packet)
{
  return ReadBody<TMultiMagicEmotionResult>(packet, "CmdMultiMagicEmotion result", {C::CmdMultiMagicEmotion}, Length);
}

template <class IO, class B>
void TCmdMultiMagicEmotionArrive::Fields(IO& io, B& b)
{
  // This body has no head. The sender is read directly from 18.
  io.I32(18, b.Sender);
  io.Text(26, 10, b.ChatId);
  io.Text(37, 30, b.NickName, Clean);
  io.I32(103, b.MagicNo);
  io.Text(107, 20, b.MagicName, Clean);
}

QByteArray TCmdMultiMagicEmotionArrive::Write() const
{
  return WriteBody(*this, C::CmdMultiMagicEmotionArrive, Length);
}

TParseResult<TCmdMultiMagicEmotionArrive> TCmdMultiMagicEmotionArrive::Read(QByteArrayView packet)
{
  return ReadBody<TCmdMultiMagicEmotionArrive>(packet, "CmdMultiMagicEmotionArrive", {C::CmdMultiMagicEmotionArrive},
                                               Length);
}

// --- Crowds ------------------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdCreateCrowd::Fields(IO& io, B& b)
{
  // Window comes before the head, which under this layout supplies only the UserID at 22.
  io.I32(14, b.Window);
  io.Head(HeadLayout::CreateCrowd, b.Head);
  // The constant -1 at 26 is not part of the body's fields.
  io.Fixed32(26, -1);
  io.Text(30, 30, b.CrowdName, Clean);
  // Description takes 201 bytes from 61 and ends exactly at 262, the packet Length.
  io.Text(61, 200, b.Description);
}

QByteArray TCmdCreateCrowd::Write() const
{
  return WriteBody(*this, C::CmdCreateCrowd, Length);
}

TParseResult<TCmdCreateCrowd> TCmdCreateCrowd::Read(QByteArrayView packet)
{
  return ReadBody<TCmdCreateCrowd>(packet, "CmdCreateCrowd", {C::CmdCreateCrowd}, Length);
}

template <class IO, class B>
void TAnsCreateCrowd::Fields(IO& io, B& b)
{
  io.I32(14, b.Window);
  // The answer puts CrowdID at 26, where the command carried the constant -1.
  io.I32(26, b.CrowdID);
  io.Text(30, 30, b.CrowdName, Clean);
  io.Text(61, 200, b.Description);
}

QByteArray TAnsCreateCrowd::Write() const
{
  return WriteBody(*this, C::AnsCreateCrowd, Length);
}

TParseResult<TAnsCreateCrowd> TAnsCreateCrowd::Read(QByteArrayView packet)
{
  return ReadBody<TAnsCreateCrowd>(packet, "AnsCreateCrowd", {C::AnsCreateCrowd}, Length);
}

template <class IO, class B>
void TCmdCrowdMember::Fields(IO& io, B& b)
{
  io.I32(14, b.Window);
  // Header C puts the SessionID at 18 and the UserID at 22, between Window and CrowdID.
  io.Head(HeadLayout::C, b.Head);
  io.I32(26, b.CrowdID);
  io.I32(30, b.Member);
}

QByteArray TCmdCrowdMember::Write() const
{
  // One struct serves five command codes, and Code chooses which one is written.
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdCrowdMember> TCmdCrowdMember::Read(QByteArrayView packet)
{
  // Any of the five member codes is accepted into this one struct.
  return ReadBody<TCmdCrowdMember>(
      packet, "crowd member command",
      {C::CmdAddCrowdUser, C::CmdDelCrowdUser, C::CmdAddCrowdAdmin, C::CmdDelCrowdAdmin, C::CmdExitCrowd}, Length);
}

template <class IO, class B>
void TAnsCrowdMember::Fields(IO& io, B& b)
{
  io.I32(14, b.Window);
  io.I32(26, b.CrowdID);
  io.I32(30, b.Member);
  io.I32(34, b.Result);
}

QByteArray TAnsCrowdMember::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TAnsCrowdMember> TAnsCrowdMember::Read(QByteArrayView packet)
{
  // The five answer codes share one layout, so a single struct reads all of them.
  return ReadBody<TAnsCrowdMember>(
      packet, "crowd member answer",
      {C::AnsAddCrowdUser, C::AnsDelCrowdUser, C::AnsAddCrowdAdmin, C::AnsDelCrowdAdmin, C::AnsExitCrowd}, Length);
}

template <class IO, class B>
void TCmdModifyCrowd::Fields(IO& io, B& b)
{
  io.I32(14, b.Window);
  // Unlike the create command, CrowdID sits at 22 and no session or user values are sent.
  io.I32(22, b.CrowdID);
  io.Text(26, 30, b.CrowdName, Clean);
  io.Text(57, 200, b.Description);
}

QByteArray TCmdModifyCrowd::Write() const
{
  return WriteBody(*this, C::CmdModifyCrowd, Length);
}

TParseResult<TCmdModifyCrowd> TCmdModifyCrowd::Read(QByteArrayView packet)
{
  return ReadBody<TCmdModifyCrowd>(packet, "CmdModifyCrowd", {C::CmdModifyCrowd}, Length);
}

template <class IO, class B>
void TAnsModifyCrowd::Fields(IO& io, B& b)
{
  io.I32(14, b.Window);
  // Bytes 18 to 25 are not mapped. Only Window and Value are carried.
  io.I32(26, b.Value);
}

QByteArray TAnsModifyCrowd::Write() const
{
  return WriteBody(*this, C::AnsModifyCrowd, Length);
}

TParseResult<TAnsModifyCrowd> TAnsModifyCrowd::Read(QByteArrayView packet)
{
  return ReadBody<TAnsModifyCrowd>(packet, "AnsModifyCrowd", {C::AnsModifyCrowd}, Length);
}

template <class IO, class B>
void TAnsCrowdList::Fields(IO& io, B& b)
{
  // The single crowd record fills everything from 22, so Length is 22 plus the record's image
  // size.
  io.CrowdRec(22, b.Crowd);
}

QByteArray TAnsCrowdList::Write() const
{
  return WriteBody(*this, C::AnsCrowdList, Length);
}

TParseResult<TAnsCrowdList> TAnsCrowdList::Read(QByteArrayView packet)
{
  return ReadBody<TAnsCrowdList>(packet, "AnsCrowdList", {C::AnsCrowdList}, Length);
}

template <class IO, class B>
void TCmdCrowdChat::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::CrowdChat, b.Head);
  io.Text(26, 30, b.NickName, Clean);
  io.Time(57, b.SendTime);
  io.I32(65, b.CrowdID);
  // Fixed values are written at 69 (int32 zero) and 77 (byte 1). They are not kept in the body.
  io.Fixed32(69, 0);
  io.I32(73, b.Price3D);
  io.Fixed8(77, 1);
  // The HTML length is at 78 and the bytes start at 82, which matches MinLength 82.
  io.Data(78, 82, b.Html);
}

QByteArray TCmdCrowdChat::Write() const
{
  return WriteBody(*this, C::CmdCrowdChat, MinLength + int(Html.size()));
}

TParseResult<TCmdCrowdChat> TCmdCrowdChat::Read(QByteArrayView packet)
{
  return ReadBody<TCmdCrowdChat>(packet, "CmdCrowdChat", {C::CmdCrowdChat}, MinLength);
}

// --- Multi-person chat -------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdMultiChat::Fields(IO& io, B& b)
{
  // Under this layout the SessionID is not in the head area. It is placed separately at 53.
  io.Head(HeadLayout::MultiChat, b.Head);
  io.Text(22, 30, b.NickName, Clean);
  // SessionID belongs to Head but travels at 53, after the first nick name.
  io.I32(53, b.Head.SessionID);
  io.Text(57, 10, b.ChatId);
  // Only the writer emits the second copy at 68. The reader takes the name from 22, so whatever is
  // at 68 is ignored.
  if constexpr (IO::Writing) {
    io.Text(68, 30, b.NickName);  // the nick name again; read from 22
  }
  io.Time(99, b.SendTime);
  io.I32(107, b.Receiver);
  io.I32(111, b.Price3D);
  io.Data(116, 120, b.Html);
}

QByteArray TCmdMultiChat::Write() const
{
  return WriteBody(*this, C::CmdMultiChat, MinLength + int(Html.size()));
}

TParseResult<TCmdMultiChat> TCmdMultiChat::Read(QByteArrayView packet)
{
  return ReadBody<TCmdMultiChat>(packet, "CmdMultiChat", {C::CmdMultiChat}, MinLength);
}

template <class IO, class B>
void TCmdMultiChatJoin::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::AddrOnly, b.Head);
  // Host is a single byte at 18, so Receiver starts at 19.
  io.Flag(18, b.Host);
  io.I32(19, b.Receiver);
  io.Text(23, 10, b.ChatId);
  // The member record starts at 34 and runs to the end of the 738-byte packet.
  io.PeerUserRec(34, b.Member);
}

QByteArray TCmdMultiChatJoin::Write() const
{
  return WriteBody(*this, C::CmdMultiChatJoin, Length);
}

TParseResult<TCmdMultiChatJoin> TCmdMultiChatJoin::Read(QByteArrayView packet)
{
  return ReadBody<TCmdMultiChatJoin>(packet, "CmdMultiChatJoin", {C::CmdMultiChatJoin}, Length);
}

template <class IO, class B>
void TCmdMultiChatQuit::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::AddrOnly, b.Head);
  // The leaving member's number is at 18, right after the address-only head.
  io.I32(18, b.Leaving);
  io.Text(22, 10, b.ChatId);
  io.Flag(33, b.Host);
  io.I32(34, b.Receiver);
}

QByteArray TCmdMultiChatQuit::Write() const
{
  return WriteBody(*this, C::CmdMultiChatQuit, Length);
}

TParseResult<TCmdMultiChatQuit> TCmdMultiChatQuit::Read(QByteArrayView packet)
{
  return ReadBody<TCmdMultiChatQuit>(packet, "CmdMultiChatQuit", {C::CmdMultiChatQuit}, Length);
}

// --- Chat rooms --------------------------------------------------------------------------------------------------

template <class IO, class E>
void TRoomEntry::Fields(IO& io, E& e, int o)
{
  // The category key uses up to 37 characters in 38 bytes, so RoomNo starts at o+38.
  io.Text(o + 0, 37, e.ClassKey);
  io.I32(o + 38, e.RoomNo);
  io.Text(o + 42, 30, e.RoomName, Clean);
}

template <class IO, class B>
void TAnsRoomList::Fields(IO& io, B& b)
{
  // When writing, n starts as the vector size. The count or last-index call may change it when
  // reading.
  int n = int(b.Rooms.size());
  // AnsFavoriteRooms carries a last index. With 3 rooms the writer sends 2, and with none it sends
  // -1. If a reader sees 2 and the packet holds 3 entries, it takes 3.
  if (b.Code == C::AnsFavoriteRooms) {
    io.LastIndex(26, 30, TRoomEntry::Size, n);
  } else {
    io.Count(26, 30, TRoomEntry::Size, n);
  }
  // n entries of 73 bytes are read or written starting at 30.
  io.Entries(30, n, b.Rooms);
}

QByteArray TAnsRoomList::Write() const
{
  // For example, 2 rooms give 30 + 2 * 73 = 176 bytes.
  return WriteBody(*this, Code, 30 + TRoomEntry::Size * int(Rooms.size()));
}

TParseResult<TAnsRoomList> TAnsRoomList::Read(QByteArrayView packet)
{
  // A 30-byte packet is the smallest accepted and holds no rooms.
  return ReadBody<TAnsRoomList>(packet, "AnsRoomList", {C::AnsRoomList, C::AnsFavoriteRooms}, 30);
}

template <class IO, class E>
void TRoomClassEntry::Fields(IO& io, E& e, int o)
{
  // The key takes 21 bytes. The name starts at 21 and takes 39 bytes, which totals 60.
  io.Text(o + 0, 20, e.ClassKey);
  io.Text(o + 21, 38, e.ClassName, Clean);
}

template <class IO, class B>
void TAnsRoomClass::Fields(IO& io, B& b)
{
  // The count is at 26 and the category entries start at 30.
  io.List(26, 30, b.Classes);
}

QByteArray TAnsRoomClass::Write() const
{
  return WriteBody(*this, C::AnsRoomClass, 30 + TRoomClassEntry::Size * int(Classes.size()));
}

TParseResult<TAnsRoomClass> TAnsRoomClass::Read(QByteArrayView packet)
{
  return ReadBody<TAnsRoomClass>(packet, "AnsRoomClass", {C::AnsRoomClass}, 30);
}

template <class IO, class B>
void TCmdInviteToRoom::Fields(IO& io, B& b)
{
  // This layout carries NetAddr, NetPort and the inviter's UserID at 18.
  io.Head(HeadLayout::AddrAndUser, b.Head);
  io.Text(22, 30, b.NickName, Clean);
  // The nick name spans 22 to 52, so Friend starts at 53.
  io.I32(53, b.Friend);
  io.I32(57, b.RoomNo);
}

QByteArray TCmdInviteToRoom::Write() const
{
  return WriteBody(*this, C::CmdInviteToRoom, Length);
}

TParseResult<TCmdInviteToRoom> TCmdInviteToRoom::Read(QByteArrayView packet)
{
  return ReadBody<TCmdInviteToRoom>(packet, "CmdInviteToRoom", {C::CmdInviteToRoom}, Length);
}
