/*
 * Entry point of the zavserver program: RunZavServer hands the first argument to one of the
 * subcommands (useradd, seed-demo, notice, magic, money), or else treats the whole command line as
 * server options. Each subcommand parses its own arguments with Split and CheckKnown, opens the
 * store where it needs one, and returns an exit code: 2 for bad usage, 1 for store failures, 3 to
 * 5 for the command's own refusals. Server options pass through SplitConfigOption and
 * LoadServerOptions, and ParseServerOptions checks each one's range. The same command line is read
 * again on every SIGHUP reload.
 */
#include "zavServerCli.h"

#include "uPackBuffer.h"
#include "zavServerApp.h"
#include "zavServerConfig.h"
#include "zavServerDb.h"
#include "zavServerPassword.h"
#include "zavServerStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSet>

#include <cstdio>

namespace zav::server {

namespace {

void Err(const QString& text)
{
  std::fprintf(stderr, "zavserver: %s\n", text.toLocal8Bit().constData());
}
void Out(const QString& text)
{
  std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
}

// Options of the form --name VALUE and bare --flag; everything else is positional.
struct TArgs {
  // A repeated option keeps its last value, because QMap::insert replaces.
  QMap<QString, QString> values;
  QStringList flags;
  QStringList positional;
  // Set at the first option that lacks its value; Split stops parsing there.
  QString error;
};

// Only names in flagNames stand alone. Any other --name takes the next argument as its value
// whatever it looks like, so "--data --nick" stores "--nick" as the data folder. A bare "--"
// counts as positional.
TArgs Split(const QStringList& args, const QStringList& flagNames)
{
  TArgs out;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
      const QString name = a.mid(2);
      if (flagNames.contains(name)) {
        out.flags << name;
        continue;
      }
      if (i + 1 >= args.size()) {
        out.error = QStringLiteral("option %1 needs a value").arg(a);
        return out;
      }
      out.values.insert(name, args[++i]);
    } else {
      out.positional << a;
    }
  }
  return out;
}

// Decimal only, with inclusive bounds. On failure *value is left as it was, so callers' defaults
// survive a missing option.
bool ParseInt(const QString& text, qint64 low, qint64 high, qint64* value)
{
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok || v < low || v > high)
    return false;
  *value = v;
  return true;
}

bool OpenStore(TServerStore& store, const QString& dataDir)
{
  if (dataDir.isEmpty()) {
    Err(QStringLiteral("--data DIR is required"));
    return false;
  }
  if (!store.open(dataDir)) {
    Err(store.errorText());
    return false;
  }
  return true;
}

// An unknown option always lands in values, since it takes the next argument, so checking values
// alone catches it. A missing-value error from Split is reported first.
bool CheckKnown(const TArgs& a, const QStringList& known)
{
  if (!a.error.isEmpty()) {
    Err(a.error);
    return false;
  }
  for (auto it = a.values.cbegin(); it != a.values.cend(); ++it)
    if (!known.contains(it.key())) {
      Err(QStringLiteral("unknown option --%1").arg(it.key()));
      return false;
    }
  return true;
}

// Exit codes: 0 added, 2 bad arguments or invalid account data, 3 number taken, 1 store failure.
int UserAdd(const QStringList& args)
{
  const TArgs a = Split(args, {"password-stdin"});
  if (!CheckKnown(a, {"data", "number", "password", "nick", "iterations", "validate"}))
    return 2;
  if (!a.positional.isEmpty()) {
    Err(QStringLiteral("unexpected argument %1").arg(a.positional.first()));
    return 2;
  }
  qint64 number = 0;
  // A missing --number parses as an empty string and fails, as does kSystemUser's number.
  if (!ParseInt(a.values.value("number"), 1, std::numeric_limits<qint32>::max(), &number) ||
      number == kSystemUser.value) {
    Err(QStringLiteral("--number must be a whole number from 1 to 2147483647 (not 1000)"));
    return 2;
  }
  // On the command line every local user can read the password; --password-stdin reads it from the first line of
  // the standard input instead.
  const bool fromStdin = a.flags.contains("password-stdin");
  if (fromStdin && a.values.contains("password")) {
    Err(QStringLiteral("give either --password or --password-stdin"));
    return 2;
  }
  QString password = a.values.value("password");
  if (fromStdin) {
    QFile in;
    if (in.open(stdin, QIODevice::ReadOnly))
      password = QString::fromUtf8(in.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
  }
  if (password.isEmpty()) {
    Err(QStringLiteral("--password must not be empty"));
    return 2;
  }
  const QString nick = a.values.value("nick").trimmed();
  // The nick must survive the trip to GBK unchanged and fit a text[30].
  const QByteArray nickGbk = GbkFromText(nick);
  // The round trip rejects characters GBK cannot hold. The byte limit is 30, so for example 15
  // Chinese characters at two bytes each just fit.
  if (nick.isEmpty() || TextFromGbk(nickGbk) != nick || nickGbk.size() > 30) {
    Err(QStringLiteral("--nick must be 1 to 30 bytes in GBK (15 Chinese characters)"));
    return 2;
  }
  qint64 iterations = kDefaultPbkdf2Iterations;
  if (a.values.contains("iterations") && !ParseInt(a.values.value("iterations"), 1, 10'000'000, &iterations)) {
    Err(QStringLiteral("--iterations must be from 1 to 10000000"));
    return 2;
  }
  qint64 validate = 0;
  if (a.values.contains("validate") && !ParseInt(a.values.value("validate"), 0, 2, &validate)) {
    Err(QStringLiteral("--validate must be 0 (anyone may add), 1 (after a request) or 2 (nobody)"));
    return 2;
  }
  TServerStore store;
  if (!OpenStore(store, a.values.value("data")))
    return 1;
  TAccount account;
  account.number = TUserNo(static_cast<qint32>(number));
  account.nick = nick;
  account.validateMode = static_cast<qint16>(validate);
  // The client sends the MD5 of the password as typed; that is what the verifier is made from.
  switch (store.addAccount(account, Md5HexOf(password.toUtf8()), static_cast<int>(iterations))) {
  case TServerStore::TAddResult::Added: Out(QStringLiteral("added user %1 (%2)").arg(number).arg(nick)); return 0;
  case TServerStore::TAddResult::Taken: Err(QStringLiteral("user number %1 is already taken").arg(number)); return 3;
  case TServerStore::TAddResult::Invalid: Err(QStringLiteral("invalid account data")); return 2;
  case TServerStore::TAddResult::Failed: break;
  }
  Err(QStringLiteral("could not store the account: %1").arg(store.db().errorText()));
  return 1;
}

struct TDemoUser {
  qint32 number;
  const char* nick;
  qint16 sex;
  qint16 headId;
};

// The demo emoticon catalogue: one name for each picture of resources/picture/Emotion, in the order
// resources/tools/render_emotions.cpp draws them; and how many 3D pictures there are.
constexpr const char* kDemoEmotionNames[] = {
    "嘿嘿", "开心", "大笑", "呲牙", "眯眼笑", "尴尬",   "笑哭", "笑翻",   "微笑", "天使", "浅笑", "倒脸",   "眨眼",
    "安心", "色",   "喜欢", "飞吻", "亲亲",   "吹口哨", "害羞", "好吃",   "吐舌", "调皮", "鬼脸", "疯狂",   "怀疑",
    "研究", "书呆", "酷",   "崇拜", "庆祝",   "坏笑",   "不屑", "失望",   "沮丧", "担心", "困惑", "不高兴", "忍耐",
    "纠结", "累",   "疲惫", "可怜", "流泪",   "大哭",   "哼",   "生气",   "发怒", "骂人", "抓狂", "脸红",   "好热",
    "好冷", "惊恐", "害怕", "冷汗", "失落",   "汗",     "拥抱", "思考",   "无语", "发呆", "无奈", "龇牙",   "白眼",
    "惊讶", "皱眉", "苦恼", "张嘴", "震惊",   "哈欠",   "睡",   "流口水", "困",   "晕",   "闭嘴", "醉了",   "恶心",
    "吐",   "喷嚏", "口罩", "发烧", "受伤",   "发财",   "牛仔", "小恶魔", "幽灵", "小丑", "猫笑", "猫咪",
};
// Each 3D picture i is stored with the value 10 * (i % 10 + 1), so the values run 10, 20, ... 100
// and repeat; for example, i = 13 gets 40.
constexpr qint32 kDemoEmotion3DCount = 20;

struct TDemoMagic {
  qint32 number;
  const char* name;
  qint32 price;
};
constexpr TDemoMagic kDemoMagicEmotions[] = {{1, "玫瑰", 10}, {2, "炸弹", 20}, {3, "烟花", 50},
                                             {4, "星星", 30}, {5, "爱心", 40}, {6, "气球", 100}};

// The first entry is the owner of the demo crowd and of everything SeedLargeDemo adds.
constexpr TDemoUser kDemoUsers[] = {
    {10001, "张三", 0, 1},
    {10002, "李四", 1, 2},
    {10003, "王五", 0, 3},
    {10004, "赵六", 1, 4},
};

// Extra friends in groups and crowds for the first demo account, so that a full tree can be seen and measured:
// friends numbered from 20001 (every one also lists the demo account back), spread over four groups besides the
// default one, with balances that show every diamond; crowds numbered by the server, each with the demo account
// as owner and up to 20 of the extra friends as members.  Running it again adds what is missing.
bool SeedLargeDemo(TServerStore& store, const QByteArray& digest, int iterations, int friendCount, int crowdCount)
{
  const TUserNo owner(kDemoUsers[0].number);
  static const char* const groupNames[] = {"同学", "同事", "家人", "网友"};
  // Starts with the default group, so friend i goes to groups[i % size]. With all four extra
  // groups present, that cycles over five groups.
  QList<TGroupNo> groups{kDefaultGroup};
  QSet<QString> haveGroups;
  // Groups are matched by name, so a rerun finds the ones it made before instead of adding
  // duplicates.
  for (const TGroup& g : store.groups(owner))
    haveGroups.insert(g.name);
  bool ok = true;
  for (const char* name : groupNames) {
    const QString text = QString::fromUtf8(name);
    std::optional<TGroupNo> number;
    if (!haveGroups.contains(text)) {
      number = store.addGroup(owner, TGroupNo{0}, text);
    } else {
      for (const TGroup& g : store.groups(owner))
        if (g.name == text)
          number = g.number;
    }
    // A group that could not be added clears ok but does not stop the seeding; the friends are
    // then spread over fewer groups.
    ok = number.has_value() && ok;
    if (number)
      groups << *number;
  }
  static const char* const surnames[] = {"赵", "钱", "孙", "李", "周", "吴", "郑", "王", "冯", "陈", "褚", "卫"};
  static const char* const given[] = {"明", "芳", "伟", "静", "磊", "娜", "强", "丽", "洋", "敏", "杰", "燕"};
  static const qint32 balances[] = {0, 1000, 600000, 2500000, 8000000, 0, 0, 300};
  // All friend accounts and friendships are written in one InTransaction call, whose result is
  // combined into ok.
  ok = InTransaction(
           store.db(),
           [&] {
             bool inner = true;
             for (int i = 0; i < friendCount; ++i) {
               const TUserNo number(20001 + i);
               if (!store.exists(number)) {
                 TAccount account;
                 account.number = number;
                 // Names cycle through 144 surname/given pairs before a suffix is needed. For
                 // example, i = 0 gives 赵明, i = 13 gives 钱芳, and i = 144 gives 赵明1.
                 account.nick = QString::fromUtf8(surnames[i % 12]) + QString::fromUtf8(given[(i / 12) % 12]) +
                                (i >= 144 ? QString::number(i / 144) : QString());
                 account.sex = static_cast<qint16>(i % 2);
                 account.headId = static_cast<qint16>(i % 16);
                 account.age = static_cast<qint16>(18 + i % 30);
                 account.money = balances[i % 8];
                 account.country = QStringLiteral("中国");
                 // Only numbers that do not exist yet are created; an existing account keeps its
                 // data and password, but its friendships are still checked below.
                 inner = store.addAccount(account, digest, iterations) == TServerStore::TAddResult::Added && inner;
               }
               // Each direction is checked and added on its own, so a half-present friendship is
               // completed.
               if (!store.friendGroup(owner, number))
                 inner = store.addFriend(owner, number, groups[i % groups.size()]) && inner;
               if (!store.friendGroup(number, owner))
                 inner = store.addFriend(number, owner, kDefaultGroup) && inner;
             }
             return inner;
           }) &&
       ok;
  // Creation starts at the number of crowds crowdsOf already returns for the owner, so a rerun
  // only tops up to crowdCount in total.
  const int haveCrowds = static_cast<int>(store.crowdsOf(owner).size());
  for (int c = haveCrowds; c < crowdCount; ++c) {
    const auto crowd =
        store.createCrowd(owner, QStringLiteral("演示群%1").arg(c + 1), QStringLiteral("第%1个演示群").arg(c + 1));
    ok = crowd.has_value() && ok;
    if (!crowd)
      continue;
    // Crowd c gets up to 20 consecutive friends starting at offset c * 7, wrapping around. For
    // example, with 50 friends, c = 6 takes offsets 42..49 and then 0..11. With fewer than 20
    // friends, each crowd takes all of them; with none, it gets no members.
    for (int m = 0; m < 20 && m < friendCount; ++m)
      ok = store.addCrowdMember(crowd->id, TUserNo(20001 + (c * 7 + m) % friendCount)) && ok;
  }
  return ok;
}

// Each step skips what already exists (accounts, friendships, the demo crowd) or writes catalogue
// rows again, so running it twice is harmless. Exit codes: 0 done, 2 bad arguments, 1 if any store
// write failed.
int SeedDemo(const QStringList& args)
{
  const TArgs a = Split(args, {});
  if (!CheckKnown(a, {"data", "password", "iterations", "friends", "crowds"}))
    return 2;
  qint64 friendCount = 0;
  qint64 crowdCount = 0;
  if (a.values.contains("friends") && !ParseInt(a.values.value("friends"), 0, 10000, &friendCount)) {
    Err(QStringLiteral("--friends must be from 0 to 10000"));
    return 2;
  }
  if (a.values.contains("crowds") && !ParseInt(a.values.value("crowds"), 0, 1000, &crowdCount)) {
    Err(QStringLiteral("--crowds must be from 0 to 1000"));
    return 2;
  }
  // Demo accounts share one password; the default is only for local trials.
  const QString password = a.values.value("password", QStringLiteral("123456"));
  if (password.isEmpty()) {
    Err(QStringLiteral("--password must not be empty"));
    return 2;
  }
  qint64 iterations = kDefaultPbkdf2Iterations;
  if (a.values.contains("iterations") && !ParseInt(a.values.value("iterations"), 1, 10'000'000, &iterations)) {
    Err(QStringLiteral("--iterations must be from 1 to 10000000"));
    return 2;
  }
  TServerStore store;
  if (!OpenStore(store, a.values.value("data")))
    return 1;
  const QByteArray digest = Md5HexOf(password.toUtf8());
  // Turns the UTF-8 literals of this file into QString.
  const auto gbk = [](const char* utf8) { return QString::fromUtf8(utf8); };
  bool ok = true;
  for (const TDemoUser& u : kDemoUsers) {
    TAccount account;
    account.number = TUserNo(u.number);
    account.nick = gbk(u.nick);
    account.sex = u.sex;
    account.headId = u.headId;
    account.age = 20;
    account.money = 1000;
    account.country = gbk("中国");
    account.province = gbk("北京");
    const auto r = store.addAccount(account, digest, static_cast<int>(iterations));
    // An account that is already there is kept as it is, including its password; any result other
    // than Added or Taken clears ok, and seeding goes on.
    if (r == TServerStore::TAddResult::Taken)
      continue;
    ok = ok && r == TServerStore::TAddResult::Added;
  }
  // Every ordered pair of demo users, so each lists every other one in its default group.
  for (const TDemoUser& u : kDemoUsers)
    for (const TDemoUser& v : kDemoUsers)
      if (u.number != v.number && !store.friendGroup(TUserNo(u.number), TUserNo(v.number)))
        ok = store.addFriend(TUserNo(u.number), TUserNo(v.number), kDefaultGroup) && ok;
  // Made only when the first demo user has no crowd yet: the other demo users become members, and
  // the second also becomes an admin.
  if (store.crowdsOf(TUserNo(kDemoUsers[0].number)).isEmpty()) {
    const auto crowd = store.createCrowd(TUserNo(kDemoUsers[0].number), gbk("演示群"), gbk("欢迎来到演示群"));
    ok = crowd.has_value() && ok;
    if (crowd) {
      for (size_t i = 1; i < std::size(kDemoUsers); ++i)
        ok = store.addCrowdMember(crowd->id, TUserNo(kDemoUsers[i].number)) && ok;
      ok = store.setCrowdAdmin(crowd->id, TUserNo(kDemoUsers[1].number), true) && ok;
    }
  }
  // The emoticon pictures laid beside the program (resources/picture/Emotion and Emotion3D), in their order.
  for (qint32 i = 0; i < qint32(std::size(kDemoEmotionNames)); ++i)
    ok = store.putEmotion({i, gbk(kDemoEmotionNames[i])}) && ok;
  for (qint32 i = 0; i < kDemoEmotion3DCount; ++i)
    ok = store.putEmotion3D({i, 10 * (i % 10 + 1)}) && ok;
  // The magic emoticons: one for each movie the build lays beside zavserver (resources/tools/make_magic_swf.cpp).
  for (const TDemoMagic& m : kDemoMagicEmotions)
    ok = store.putMagicEmotion({m.number, gbk(m.name), m.price}) && ok;
  // Category keys are numbers from 1000 up; rooms 1..999 (the invite picker's rule).
  ok = store.putRoomClass({"1001", gbk("聊天交友")}) && ok;
  ok = store.putRoomClass({"1002", gbk("音乐天地")}) && ok;
  ok = store.putRoom({TRoomNo(1), "1001", gbk("天南地北")}) && ok;
  ok = store.putRoom({TRoomNo(2), "1001", gbk("同城交友")}) && ok;
  ok = store.putRoom({TRoomNo(3), "1002", gbk("流行金曲")}) && ok;
  for (const TDemoUser& u : kDemoUsers)
    ok = store.addFavouriteRoom(TUserNo(u.number), TRoomNo(1)) && ok;
  // The large seeding runs only when --friends or --crowds asked for some.
  if (friendCount > 0 || crowdCount > 0)
    ok = SeedLargeDemo(store, digest, static_cast<int>(iterations), static_cast<int>(friendCount),
                       static_cast<int>(crowdCount)) &&
         ok;
  // Every step was attempted despite earlier failures; the message carries the database's current
  // error text.
  if (!ok) {
    Err(QStringLiteral("could not store all demo data: %1").arg(store.db().errorText()));
    return 1;
  }
  Out(QStringLiteral("demo accounts (user number / password / nick):"));
  for (const TDemoUser& u : kDemoUsers)
    Out(QStringLiteral("  %1  %2  %3").arg(u.number).arg(password, QString::fromUtf8(u.nick)));
  if (friendCount > 0)
    Out(QStringLiteral("  %1 more friends of %2 from 20001 (same password), %3 crowds")
            .arg(friendCount)
            .arg(kDemoUsers[0].number)
            .arg(crowdCount));
  return 0;
}

// Sends one notice to the running server over its control socket: one compact JSON line out, one
// JSON line back. Exit codes: 2 usage, 4 no server answering on the socket, 5 refused or no reply,
// 0 sent.
int Notice(const QStringList& args)
{
  const TArgs a = Split(args, {"web", "offline"});
  if (!CheckKnown(a, {"data", "to"}))
    return 2;
  const QString dataDir = a.values.value("data");
  qint64 to = 0;
  // Exactly one non-empty positional argument is the text; "to" stays 0 when --to is absent.
  if (dataDir.isEmpty() || a.positional.size() != 1 || a.positional.first().isEmpty() ||
      (a.values.contains("to") && !ParseInt(a.values.value("to"), 1, 2147483647, &to))) {
    Err(QStringLiteral("usage: zavserver notice --data DIR [--web] [--to NUMBER | --offline] TEXT"));
    return 2;
  }
  QLocalSocket socket;
  socket.connectToServer(ControlSocketPath(dataDir));
  if (!socket.waitForConnected(3000)) {
    Err(QStringLiteral("no server is running on %1").arg(dataDir));
    return 4;
  }
  QJsonObject request{{"command", "notice"},
                      {"web", a.flags.contains("web")},
                      {"text", a.positional.first()},
                      {"to", to},
                      {"offline", a.flags.contains("offline")}};
  socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  socket.flush();
  QByteArray reply;
  // Gathers data until the reply holds a newline or 5 s pass without any new data.
  while (!reply.contains('\n') && socket.waitForReadyRead(5000))
    reply += socket.readAll();
  // A missing or malformed reply gives an empty object, so ok reads false and the error falls back
  // to "no answer".
  const QJsonObject answer = QJsonDocument::fromJson(reply.trimmed()).object();
  if (!answer.value("ok").toBool()) {
    Err(QStringLiteral("the server refused the notice: %1")
            .arg(answer.value("error").toString(QStringLiteral("no answer"))));
    return 5;
  }
  Out(QStringLiteral("notice sent to %1 signed-in client(s), queued for %2 account(s) not signed in")
          .arg(answer.value("sent").toInt())
          .arg(answer.value("queued").toInt()));
  return 0;
}

// Adds or changes an entry of the magic emoticon catalogue.
int Magic(const QStringList& args)
{
  // The number is checked first, then the name, then the price; number 0 is allowed here. Exit
  // codes: 2 bad arguments, 1 store failure, 0 stored.
  const TArgs a = Split(args, {});
  if (!CheckKnown(a, {"data", "number", "name", "price"}))
    return 2;
  qint64 number = 0;
  qint64 price = 0;
  const QString name = a.values.value("name").trimmed();
  const QByteArray nameGbk = GbkFromText(name);
  if (!a.positional.isEmpty() || !ParseInt(a.values.value("number"), 0, 2147483647, &number)) {
    Err(QStringLiteral("usage: zavserver magic --data DIR --number N --name NAME --price P (N from 0 to 2147483647)"));
    return 2;
  }
  // The name travels as a text[20] and is shown in chat windows: GBK, at most 20 bytes, no tags.
  if (name.isEmpty() || TextFromGbk(nameGbk) != name || nameGbk.size() > 20 || name.contains(QLatin1Char('<')) ||
      name.contains(QLatin1Char('>'))) {
    Err(QStringLiteral("--name must be 1 to 20 bytes in GBK (10 Chinese characters), without < and >"));
    return 2;
  }
  if (!ParseInt(a.values.value("price"), 0, 2147483647, &price)) {
    Err(QStringLiteral("--price must be from 0 to 2147483647"));
    return 2;
  }
  TServerStore store;
  if (!OpenStore(store, a.values.value("data")))
    return 1;
  if (!store.putMagicEmotion({static_cast<qint32>(number), name, static_cast<qint32>(price)})) {
    Err(QStringLiteral("could not store the magic emoticon: %1").arg(store.db().errorText()));
    return 1;
  }
  Out(QStringLiteral("magic emoticon %1 (%2) costs %3").arg(number).arg(name).arg(price));
  return 0;
}

// Sets the balance of an account.
int Money(const QStringList& args)
{
  // Both --number and --set are required. Exit code 3 when setMoney reports false.
  const TArgs a = Split(args, {});
  if (!CheckKnown(a, {"data", "number", "set"}))
    return 2;
  qint64 number = 0;
  qint64 money = 0;
  if (!a.positional.isEmpty() || !ParseInt(a.values.value("number"), 1, 2147483647, &number) ||
      !ParseInt(a.values.value("set"), 0, 2147483647, &money)) {
    Err(QStringLiteral("usage: zavserver money --data DIR --number N --set M (M from 0 to 2147483647)"));
    return 2;
  }
  TServerStore store;
  if (!OpenStore(store, a.values.value("data")))
    return 1;
  if (!store.setMoney(TUserNo(static_cast<qint32>(number)), static_cast<qint32>(money))) {
    Err(QStringLiteral("no account %1").arg(number));
    return 3;
  }
  Out(QStringLiteral("user %1 has %2").arg(number).arg(money));
  return 0;
}

void Usage()
{
  Err(QStringLiteral(
      "usage:\n"
      "  zavserver [--config FILE] --data DIR --address A --port P [--trans-port T] [--media-port M]"
      " [--http-port H]\n"
      "            [--session-timeout MS] [--token-timeout MS] [--sweep-interval MS] [--log FILE]"
      " [--verbose]\n"
      "            [--password-threads N] [--password-queue N] [--stranger-rate N] [--stranger-burst N]\n"
      "            [--crowds-per-user N] [--crowd-rate N] [--crowd-burst N] [--magic-dir DIR]\n"
      "  zavserver useradd --data DIR --number N (--password PW | --password-stdin) --nick NICK"
      " [--validate 0|1|2] [--iterations K]\n"
      "  zavserver seed-demo --data DIR [--password PW] [--friends N] [--crowds M]\n"
      "  zavserver notice --data DIR [--web] [--to NUMBER | --offline] TEXT\n"
      "  zavserver magic --data DIR --number N --name NAME --price P\n"
      "  zavserver money --data DIR --number N --set M\n"
      "The settings file of --config holds one option per line, NAME = VALUE, with the option names above\n"
      "without their \"--\" (verbose = yes or no); options on the command line win over it.  SIGHUP reads it\n"
      "again and applies the limits, periods and log settings to the running server; SIGTERM and SIGINT tell the\n"
      "signed-in clients that the server closes and stop after writing what was acknowledged."));
}

}  // namespace

// The socket file lies in the data folder, resolved against the current directory when dataDir is
// relative. The server and the notice command both find it here.
QString ControlSocketPath(const QString& dataDir)
{
  return QDir(dataDir).absoluteFilePath(QStringLiteral("control.sock"));
}

// Only checks arguments and reads no files. Options not given keep the defaults of TServerOptions,
// and error is written only when non-null.
std::optional<TServerOptions> ParseServerOptions(const QStringList& args, QString* error)
{
  const TArgs a = Split(args, {"verbose"});
  const auto fail = [&](const QString& why) {
    if (error)
      *error = why;
    return std::nullopt;
  };
  if (!a.error.isEmpty())
    return fail(a.error);
  if (!a.positional.isEmpty())
    return fail(QStringLiteral("unexpected argument %1").arg(a.positional.first()));
  static const QStringList known = {"data",           "address",
                                    "port",           "trans-port",
                                    "media-port",     "session-timeout",
                                    "token-timeout",  "expired-memory",
                                    "sweep-interval", "log",
                                    "http-port",      "password-threads",
                                    "password-queue", "stranger-rate",
                                    "stranger-burst", "crowds-per-user",
                                    "crowd-rate",     "crowd-burst",
                                    "magic-dir"};
  for (auto it = a.values.cbegin(); it != a.values.cend(); ++it)
    if (!known.contains(it.key()))
      return fail(QStringLiteral("unknown option --%1").arg(it.key()));
  TServerOptions o;
  o.dataDir = a.values.value("data");
  if (o.dataDir.isEmpty())
    return fail(QStringLiteral("--data DIR is required"));
  if (a.values.contains("address")) {
    o.address = QHostAddress(a.values.value("address"));
    // Text that is not an address gives a QHostAddress whose protocol is not IPv4, so it is
    // refused here too.
    if (o.address.protocol() != QAbstractSocket::IPv4Protocol)
      return fail(QStringLiteral("--address must be an IPv4 address"));
    // The address is announced to clients in every token: "any address" is none they could reach.
    if (o.address == QHostAddress(QHostAddress::AnyIPv4))
      return fail(QStringLiteral("--address must be the address clients reach, not 0.0.0.0"));
  }
  qint64 v = 0;
  if (a.values.contains("port")) {
    // At most 65534, because the network also opens the port after this one.
    if (!ParseInt(a.values.value("port"), 1, 65534, &v))
      return fail(QStringLiteral("--port must be from 1 to 65534"));
    o.port = static_cast<quint16>(v);
  }
  if (a.values.contains("trans-port")) {
    // 0 switches the relay off. transPortGiven makes RunServer treat a failed open as fatal.
    if (!ParseInt(a.values.value("trans-port"), 0, 65535, &v))
      return fail(QStringLiteral("--trans-port must be from 0 to 65535"));
    o.transPort = static_cast<quint16>(v);
    o.transPortGiven = true;
  }
  if (a.values.contains("media-port")) {
    if (!ParseInt(a.values.value("media-port"), 0, 65535, &v))
      return fail(QStringLiteral("--media-port must be from 0 to 65535"));
    o.mediaPort = static_cast<quint16>(v);
  }
  if (a.values.contains("http-port")) {
    if (!ParseInt(a.values.value("http-port"), 1, 65535, &v))
      return fail(QStringLiteral("--http-port must be from 1 to 65535"));
    o.httpPort = static_cast<quint16>(v);
  }
  // Each limit with its inclusive range and the field it sets. Rates and crowds-per-user may be 0,
  // bursts must be at least 1.
  const struct {
    const char* name;
    qint64 low, high;
    int* target;
  } counts[] = {{"password-threads", 1, 64, &o.passwordThreads},
                {"password-queue", 1, 100'000, &o.passwordQueue},
                {"stranger-rate", 0, 100'000, &o.strangerMessagesPerSecond},
                {"stranger-burst", 1, 100'000, &o.strangerMessageBurst},
                {"crowds-per-user", 0, 100'000, &o.crowdsPerUser},
                {"crowd-rate", 0, 100'000, &o.crowdMessagesPerSecond},
                {"crowd-burst", 1, 100'000, &o.crowdMessageBurst}};
  for (const auto& c : counts) {
    if (!a.values.contains(c.name))
      continue;
    if (!ParseInt(a.values.value(c.name), c.low, c.high, &v))
      return fail(QStringLiteral("--%1 must be from %2 to %3").arg(c.name).arg(c.low).arg(c.high));
    *c.target = static_cast<int>(v);
  }
  // Periods in milliseconds, from 1 ms up to one day. ParseInt writes the field only when the
  // value is in range.
  const std::pair<const char*, qint64*> periods[] = {{"session-timeout", &o.sessionTimeoutMs},
                                                     {"token-timeout", &o.pendingTimeoutMs},
                                                     {"expired-memory", &o.expiredMemoryMs},
                                                     {"sweep-interval", &o.sweepIntervalMs}};
  for (const auto& [name, target] : periods)
    if (a.values.contains(name) && !ParseInt(a.values.value(name), 1, 86'400'000, target))
      return fail(QStringLiteral("--%1 must be a number of milliseconds from 1 to 86400000").arg(name));
  o.magicDir = a.values.value("magic-dir");
  o.logFile = a.values.value("log");
  o.logToStderr = a.flags.contains("verbose");
  return o;
}

int RunZavServer(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
    Usage();
    // No arguments is a usage error (2); --help or -h is a request for help (0).
    return args.isEmpty() ? 2 : 0;
  }
  // Only the first argument selects a subcommand; anything else there falls through to the server
  // options.
  const QString mode = args.first();
  if (mode == QLatin1String("useradd"))
    return UserAdd(args.mid(1));
  if (mode == QLatin1String("seed-demo"))
    return SeedDemo(args.mid(1));
  if (mode == QLatin1String("notice"))
    return Notice(args.mid(1));
  if (mode == QLatin1String("magic"))
    return Magic(args.mid(1));
  if (mode == QLatin1String("money"))
    return Money(args.mid(1));
  QString error;
  // Either step failing prints its error and the usage and gives exit code 2.
  const std::optional<TServerCommandLine> line = SplitConfigOption(args, &error);
  const std::optional<TServerOptions> options = line ? LoadServerOptions(*line, &error) : std::nullopt;
  if (!options) {
    Err(error);
    Usage();
    return 2;
  }
  // The reader keeps its own copy of the split command line, so each SIGHUP loads the settings
  // through LoadServerOptions the same way as at start.
  return RunServer(app, *options, [line = *line](QString* why) { return LoadServerOptions(line, why); });
}

}  // namespace zav::server
