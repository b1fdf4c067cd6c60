// The call state of one-to-one chat windows, driven event by event; every row of the table is a sequence of what
// the user and the friend do, and what the windows must show, send and hold afterwards.  Two windows (two friends)
// share one sender, as the main window's sender is shared.
#include "uPackMedia.h"
#include "zavSingleCall.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtEndian>

#include <map>
#include <vector>

namespace {

const TUserNo kOwn{10001}, kFriendA{10002}, kFriendB{10003};
constexpr qint32 kRelay = 0x0100007F;  // 127.0.0.1 in network order
// Together with kRelay, this is the relay address that OwnRelay hands out once relayKnown is set.
constexpr quint16 kRelayPort = 41500;

// The shared sender as the main window counts its uses.
struct TSharedSender {
  // Holds taken and not yet given back, by all windows together.
  int uses = 0;
  int videoUses = 0;
  bool relayKnown = false;  // an AnsTransAddr arrived
  int freed = 0;            // CmdFreeTransAddr sent
};

// Records every call a TSingleCall makes on its host. Two hosts can share one TSharedSender, so
// holds and releases from both windows are counted in one place.
class TRecordingHost : public TCallHost {
public:
  explicit TRecordingHost(TSharedSender& sender) : shared(sender) {}

  void SendToServer(const QByteArray& packet) override
  {
    // The command code is read as a little-endian qint32 at byte offset 4 of the packet; for a
    // video response the Accept flag is kept as well.
    sent.push_back(TCmdCode(qFromLittleEndian<qint32>(packet.constData() + 4)));
    if (sent.back() == TCmdCode::CmdVideoResponse)
      lastAccept = TCmdVideoResponse::Read(packet)->Accept;
  }
  void AskRelay() override { ++asks; }
  bool OwnRelay(qint32& addr, quint16& port) override
  {
    // No relay address is known until a RelayArrives step sets relayKnown.
    if (!shared.relayKnown)
      return false;
    addr = kRelay;
    port = kRelayPort;
    return true;
  }
  void StartCallTimer(int ms) override { timerMs = ms; }
  void StopCallTimer() override { timerMs = 0; }
  void HoldSender(bool video) override
  {
    ++shared.uses;
    shared.videoUses += video ? 1 : 0;
  }
  void ReleaseSender(bool video) override
  {
    // Giving back more uses than were taken fails the test. When the last use comes back the
    // sender counts as freed, and the relay is forgotten, so the next call must wait for it again.
    ASSERT_GT(shared.uses, 0) << "a use given back that was never taken";
    --shared.uses;
    shared.videoUses -= video ? 1 : 0;
    if (shared.uses == 0) {
      ++shared.freed;
      shared.relayKnown = false;
    }
  }
  void StartPeerView(qint32, quint16, bool videoOff) override
  {
    peerView = true;
    peerVideoOff = videoOff;
  }
  void StartSelfView(qint32, quint16, bool) override { selfView = true; }
  void StopViews() override { peerView = selfView = false; }
  void ShowCallPanel(bool show) override { panel = show; }
  void BlueNotice(const QString& text) override { blue << text; }
  void AddNotice(const QString& id, const QString& html) override
  {
    // Adding a second notice under one id, or changing a notice that was never added, fails the
    // test; last always names the notice added most recently.
    EXPECT_FALSE(notices.contains(id)) << "two notices under one id";
    notices[id] = html;
    last = id;
  }
  void ChangeNotice(const QString& id, const QString& html) override
  {
    ASSERT_TRUE(notices.contains(id)) << "a change to a notice that was never added";
    notices[id] = html;
  }
  void AddLine(const QString& html) override { lines << html; }
  void Log(const QString&) override {}
  void CallEvent(TCallEvent e, TCallKind) override { events.push_back(e); }

  // Returns an empty string when no notice has been added.
  QString LastNotice() const { return notices.contains(last) ? notices.at(last) : QString(); }

  TSharedSender& shared;
  std::vector<TCmdCode> sent;
  bool lastAccept = false;
  int asks = 0;
  int timerMs = 0;
  bool peerView = false, peerVideoOff = false, selfView = false, panel = false;
  QStringList blue, lines;
  std::map<QString, QString> notices;
  QString last;
  std::vector<TCallEvent> events;
};

// What happens, in one window (A, the first friend, or B, the second).
enum TStep {
  MenuVideo,
  MenuAudio,
  RelayArrives,  // AnsTransAddr
  Timer,
  InviteVideo,  // message 1325 from the friend
  InviteAudio,  // 1335
  Accepted,     // 1326 accepted
  Refused,      // 1326 refused
  Withdraw,     // 1327
  FriendEnds,   // 1328
  ClickAccept,
  ClickDecline,
  ClickCancel,
  ClickStop,
  ButtonEnd,
  BMenuVideo,  // the same in the window of the second friend
  BTimer,
  BAccepted,
  BButtonEnd,
};

// An empty notice means window A must have added no notice at all; an empty lastBlue leaves the
// blue lines unchecked. The sent list covers only what window A handed to its host.
struct TCase {
  const char* name;
  std::vector<TStep> steps;
  TCallKind kind;              // window A afterwards
  bool starter;                // window A afterwards
  int uses;                    // the shared sender's uses
  int videoUses;               // of them with the camera
  const char* notice;          // in A's last notice ("" for none)
  const char* lastBlue;        // A's last blue line ("" for any)
  std::vector<TCmdCode> sent;  // what A sent to the friend, in order
};

using C = TCmdCode;

// Each case is read from the starting side. For example, "refused, then a new call at once" ends
// with two requests and one use, because the refusal gives the first use back and the new call
// takes another. In the two-window cases, B's timer sends without its own RelayArrives step, since
// the relay is already known to the shared sender.
const TCase kCases[] = {
    {"video call: invitation sent and the sender held",
     {MenuVideo, RelayArrives, Timer},
     ckVideo,
     true,
     1,
     1,
     "您已邀请 李四 加入视频对话",
     "进行视频连接初始化...",
     {C::CmdVideoRequest}},
    {"audio call holds the sender for the microphone, without the camera",
     {MenuAudio, RelayArrives, Timer},
     ckAudio,
     true,
     1,
     0,
     "您已邀请 李四 加入音频对话",
     "进行音频连接初始化...",
     {C::CmdPeerAddress}},
    {"no relay address within the timer: the call ends and nothing is sent",
     {MenuVideo, Timer},
     ckNone,
     false,
     0,
     0,
     "",
     "提示:打开视频通道失败,无法进行音视频聊天!",
     {}},
    {"a second call while one runs changes nothing",
     {MenuAudio, RelayArrives, Timer, MenuVideo},
     ckAudio,
     true,
     1,
     0,
     "加入音频对话",
     "正在进行音频聊天!",
     {C::CmdPeerAddress}},
    {"the friend accepts: the own viewer, then the friend's half opens the friend's viewer",
     {MenuVideo, RelayArrives, Timer, Accepted, InviteVideo},
     ckVideo,
     true,
     1,
     1,
     "正在进行视频对话...",
     "",
     {C::CmdVideoRequest, C::CmdVideoResponse}},
    {"refused: the sender given back, the notice marked",
     {MenuVideo, RelayArrives, Timer, Refused},
     ckNone,
     false,
     0,
     0,
     "（已拒绝）",
     "",
     {C::CmdVideoRequest}},
    {"refused, then a new call at once",
     {MenuVideo, RelayArrives, Timer, Refused, MenuVideo, RelayArrives, Timer},
     ckVideo,
     true,
     1,
     1,
     "您已邀请 李四 加入视频对话",
     "",
     {C::CmdVideoRequest, C::CmdVideoRequest}},
    {"withdrawn here: cancel sent, sender given back",
     {MenuVideo, RelayArrives, Timer, ClickCancel},
     ckNone,
     false,
     0,
     0,
     "（已取消）",
     "",
     {C::CmdVideoRequest, C::CmdVideoCancel}},
    {"withdrawn by the friend before this side answered: no use taken, none given back",
     {InviteVideo, Withdraw},
     ckNone,
     false,
     0,
     0,
     "（已取消）",
     "",
     {}},
    {"refusing an invitation sends the refusal and holds nothing",
     {InviteVideo, ClickDecline},
     ckNone,
     false,
     0,
     0,
     "（已拒绝）",
     "",
     {C::CmdVideoResponse}},
    {"accepting: response, then this side's half after the timer",
     {InviteVideo, ClickAccept, RelayArrives, Timer, Accepted},
     ckVideo,
     false,
     1,
     1,
     "正在进行视频对话...",
     "进行视频连接初始化...",
     {C::CmdVideoResponse, C::CmdVideoRequest}},
    {"accepting an audio call sends the microphone too",
     {InviteAudio, ClickAccept, RelayArrives, Timer},
     ckAudio,
     false,
     1,
     0,
     "正在进行音频对话...",
     "",
     {C::CmdVideoResponse, C::CmdPeerAddress}},
    {"a second click on accept does nothing",
     {InviteVideo, ClickAccept, ClickAccept, RelayArrives, Timer},
     ckVideo,
     false,
     1,
     1,
     "正在进行视频对话...",
     "",
     {C::CmdVideoResponse, C::CmdVideoRequest}},
    {"ended by the friend",
     {MenuVideo, RelayArrives, Timer, Accepted, InviteVideo, FriendEnds},
     ckNone,
     false,
     0,
     0,
     "（已结束）",
     "",
     {C::CmdVideoRequest, C::CmdVideoResponse}},
    {"ended here with the button",
     {MenuVideo, RelayArrives, Timer, Accepted, InviteVideo, ButtonEnd},
     ckNone,
     false,
     0,
     0,
     "（已结束）",
     "",
     {C::CmdVideoRequest, C::CmdVideoResponse, C::CmdVideoStop}},
    {"ended here with the link",
     {MenuAudio, RelayArrives, Timer, Accepted, InviteAudio, ClickStop},
     ckNone,
     false,
     0,
     0,
     "（已结束）",
     "",
     {C::CmdPeerAddress, C::CmdVideoResponse, C::CmdVideoStop}},
    {"an answer after the call ended here changes nothing",
     {MenuVideo, RelayArrives, Timer, ClickCancel, Accepted},
     ckNone,
     false,
     0,
     0,
     "（已取消）",
     "",
     {C::CmdVideoRequest, C::CmdVideoCancel}},
    {"the friend's withdrawal after the call ended changes nothing",
     {InviteVideo, ClickDecline, Withdraw},
     ckNone,
     false,
     0,
     0,
     "（已拒绝）",
     "",
     {C::CmdVideoResponse}},
    {"a late second timer step sends nothing more and takes no second use",
     {MenuVideo, RelayArrives, Timer, Timer},
     ckVideo,
     true,
     1,
     1,
     "您已邀请 李四 加入视频对话",
     "",
     {C::CmdVideoRequest}},
    {"two calls with two friends share one sender; ending one keeps the other's",
     {MenuVideo, RelayArrives, Timer, Accepted, BMenuVideo, BTimer, BAccepted, ButtonEnd},
     ckNone,
     false,
     1,
     1,
     "（已结束）",
     "",
     {C::CmdVideoRequest, C::CmdVideoStop}},
    {"two calls, the second ended: the first keeps the sender",
     {MenuVideo, RelayArrives, Timer, Accepted, BMenuVideo, BTimer, BAccepted, BButtonEnd},
     ckVideo,
     true,
     1,
     1,
     "正在进行视频对话...",
     "",
     {C::CmdVideoRequest}},
};

// Lets gtest print a case by its name when an expectation fails.
void PrintTo(const TCase& c, std::ostream* os)
{
  *os << c.name;
}

class SingleCallTable : public ::testing::TestWithParam<TCase> {};

TEST_P(SingleCallTable, StateSenderAndNoticesFollowTheEvents)
{
  const TCase& c = GetParam();
  TSharedSender shared;
  TRecordingHost hostA(shared), hostB(shared);
  qint64 tick = 1000;
  // Both windows draw their times from one clock that moves 7 ticks per call.
  const auto ticks = [&tick] { return tick += 7; };
  TSingleCall a(hostA, {kOwn, QStringLiteral("张三"), kFriendA, QStringLiteral("李四")}, QStringLiteral("/p/Images/"),
                ticks);
  TSingleCall b(hostB, {kOwn, QStringLiteral("张三"), kFriendB, QStringLiteral("王五")}, QStringLiteral("/p/Images/"),
                ticks);
  // Each step becomes exactly one call on window a or b, or sets the shared relay flag.
  for (const TStep step : c.steps) {
    switch (step) {
    case MenuVideo: a.Start(ckVideo); break;
    case MenuAudio: a.Start(ckAudio); break;
    case RelayArrives: shared.relayKnown = true; break;
    case Timer: a.TimerFired(); break;
    case InviteVideo: a.Invitation(ckVideo, kRelay, kRelayPort); break;
    case InviteAudio: a.Invitation(ckAudio, kRelay, kRelayPort); break;
    case Accepted: a.Answer(true); break;
    case Refused: a.Answer(false); break;
    case Withdraw: a.Withdrawn(); break;
    case FriendEnds: a.EndedByFriend(); break;
    // The links are passed by their bare names, without the friend-number suffix that the notices
    // carry.
    case ClickAccept: a.Link(QStringLiteral("VHAccept")); break;
    case ClickDecline: a.Link(QStringLiteral("VHdecline")); break;
    case ClickCancel: a.Link(QStringLiteral("VHCancel")); break;
    case ClickStop: a.Link(QStringLiteral("VHStop")); break;
    case ButtonEnd: a.EndHere(); break;
    case BMenuVideo: b.Start(ckVideo); break;
    case BTimer: b.TimerFired(); break;
    case BAccepted: b.Answer(true); break;
    case BButtonEnd: b.EndHere(); break;
    }
  }
  EXPECT_EQ(a.CallKind(), c.kind);
  EXPECT_EQ(a.CallStarter(), c.starter);
  EXPECT_EQ(shared.uses, c.uses);
  EXPECT_EQ(shared.videoUses, c.videoUses);
  EXPECT_EQ(hostA.sent, c.sent);
  // The last notice is checked for containing the expected text, not for being equal to it.
  if (*c.notice)
    EXPECT_TRUE(hostA.LastNotice().contains(QString::fromUtf8(c.notice))) << hostA.LastNotice().toStdString();
  else
    EXPECT_TRUE(hostA.notices.empty());
  if (*c.lastBlue) {
    ASSERT_FALSE(hostA.blue.isEmpty());
    EXPECT_EQ(hostA.blue.last(), QString::fromUtf8(c.lastBlue));
  }
  // With no call running, window A must show no views and no panel and must hold no use of the
  // sender.
  if (a.CallKind() == ckNone) {
    EXPECT_FALSE(hostA.peerView);
    EXPECT_FALSE(hostA.selfView);
    EXPECT_FALSE(hostA.panel);
    EXPECT_FALSE(a.HoldsSender());
  }
}

// The parameter names are built from the index because the case names contain spaces and non-ASCII
// characters, which gtest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Calls, SingleCallTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& p) { return "case" + std::to_string(p.index); });

// The notices carry the links the window acts on, and the later changes keep the sentence and drop the links.
TEST(SingleCallNotices, LinksAndTheirLaterForms)
{
  TSharedSender shared;
  TRecordingHost host(shared);
  // The clock starts at 41 and is pre-incremented, so the first notice gets the id "42" and its
  // image gets "42_img". The friend's nick carries markup to check that it is escaped as text.
  TSingleCall call(host, {kOwn, QStringLiteral("张三"), kFriendA, QStringLiteral("<b>李四</b>")},
                   QStringLiteral("/p/Images/"), [tick = qint64(41)]() mutable { return ++tick; });
  // An incoming audio invitation adds a notice with accept and decline links and shows the call
  // panel.
  call.Invitation(ckAudio, kRelay, kRelayPort);
  const QString invited = host.LastNotice();
  EXPECT_TRUE(invited.contains(QStringLiteral("<a href=\"VHAccept_10002\" title=\"接受音频对话邀请\">接受</a>")));
  EXPECT_TRUE(invited.contains(QStringLiteral("<a href=\"VHdecline_10002\" title=\"拒绝音频对话邀请\">拒绝</a>")));
  EXPECT_TRUE(invited.contains(QStringLiteral("<img id=\"42_img\" src=\"/p/Images/Audio.gif\" align=\"texttop\">")));
  EXPECT_TRUE(invited.contains(QStringLiteral("<span id=\"42\" style=\"color:#545454\">")));
  EXPECT_FALSE(invited.contains(QStringLiteral("<b>"))) << "the friend's nick is text, not markup";
  EXPECT_TRUE(host.panel);

  // Declining replaces the notice with a link-free form that shows the closed icon and a red mark,
  // sends a response with Accept false and hides the panel.
  call.Link(QStringLiteral("VHdecline"));
  const QString declined = host.LastNotice();
  EXPECT_FALSE(declined.contains(QStringLiteral("<a ")));
  EXPECT_TRUE(declined.contains(QStringLiteral("AudioClose.gif")));
  EXPECT_TRUE(declined.contains(QStringLiteral("<font color=\"#990000\">（已拒绝）</font>")));
  EXPECT_FALSE(host.lastAccept);
  EXPECT_FALSE(host.panel);

  // A new call of the friend, accepted and ended by the friend: the closing line names the friend.
  call.Invitation(ckVideo, kRelay, kRelayPort);
  // Accepting sends a response with Accept true and opens the friend's viewer at once, using the
  // relay address that came with the invitation, with the video shown.
  call.Link(QStringLiteral("VHAccept"));
  EXPECT_TRUE(host.lastAccept);
  EXPECT_TRUE(host.peerView);
  EXPECT_FALSE(host.peerVideoOff);
  // When the friend ends the call, a closing line with the video-closed icon is added and the
  // notice loses its stop link.
  call.EndedByFriend();
  ASSERT_FALSE(host.lines.isEmpty());
  EXPECT_TRUE(host.lines.last().contains(QStringLiteral(" 结束了视频对话。</div>")));
  EXPECT_TRUE(host.lines.last().contains(QStringLiteral("/p/Images/VideoClose.gif")));
  EXPECT_FALSE(host.LastNotice().contains(QStringLiteral("VHStop")));
}

// Closing the window in the middle of a call gives its use back, once.
TEST(SingleCallNotices, ClosingTheWindowGivesTheUseBack)
{
  TSharedSender shared;
  TRecordingHost host(shared);
  // A constant clock is enough here, because no notice ids are checked.
  TSingleCall call(host, {kOwn, QStringLiteral("张三"), kFriendA, QStringLiteral("李四")}, QStringLiteral("/p/Images/"),
                   [] { return qint64(1); });
  call.Start(ckVideo);
  shared.relayKnown = true;
  call.TimerFired();
  // An accepted request opens this side's own viewer.
  call.Answer(true);
  EXPECT_TRUE(host.selfView);
  // The second Close has no effect: the use count stays at zero and the sender is freed only once.
  call.Close();
  call.Close();
  EXPECT_EQ(shared.uses, 0);
  EXPECT_EQ(shared.freed, 1);
  EXPECT_FALSE(host.selfView);
}

}  // namespace
