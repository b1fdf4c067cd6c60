/*
 * Loads and saves the program-wide settings from Site.ini and Config.ini, the device choices in
 * AVSet.ini, and the per-user User.dat, and registers the user's two global hot keys.
 * TzavChatCFG::Load works in a fixed order: it probes the devices and sets the folders, then reads
 * Site.ini and hands its [Security] keys to the cipher layer, then reads Config.ini, and last
 * builds the TGuideCFG that owns AVSet.ini. TUserConfig works per user, so UserID must be set
 * before its load and save calls because it picks the folder.
 */
#include "zavChatCFG.h"

#include "uCrypt.h"
#include "zavDebug.h"
#include "zavPaths.h"

#include <QDir>

#include <algorithm>

#ifndef ZAV_HOME_PAGE
#define ZAV_HOME_PAGE "http://www.zavio.com/"
#endif

namespace {

const QString kSet = QStringLiteral("Set");
const QString kURL = QStringLiteral("URL");
const QString kServerIM = QStringLiteral("ServerIM");
const QString kSecurity = QStringLiteral("Security");
const QString kAVSet = QStringLiteral("AVSet");
const QString kStateMessage = QStringLiteral("StateMessage");

// Tells an absent key (empty optional, built-in key kept) apart from a present one; a key present
// with an empty value yields an empty but set array, which ApplySecurity then uses as the
// override.
std::optional<QByteArray> ReadOptionalKey(const TIniFile& ini, const QString& key)
{
  if (!ini.ValueExists(kSecurity, key))
    return std::nullopt;
  return ini.ReadString(kSecurity, key, QString()).toUtf8();
}

}  // namespace

// ---- TGuideCFG ----------------------------------------------------------------------------------------------

TGuideCFG::TGuideCFG(const QString& path) : ini_(path)
{
  // Each entry falls back to the same default as its field's in-class initialiser: 0 for the mixer
  // and driver choices, -1 for the four line indexes.
  AudioInMixerID = ini_.ReadInteger(kAVSet, QStringLiteral("AudioInMixerID"), 0);
  AudioOutMixerID = ini_.ReadInteger(kAVSet, QStringLiteral("AudioOutMixerID"), 0);
  AudioInDrvIndex = ini_.ReadInteger(kAVSet, QStringLiteral("AudioInDrvIndex"), 0);
  AudioOutDrvIndex = ini_.ReadInteger(kAVSet, QStringLiteral("AudioOutDrvIndex"), 0);
  VideoDrvIndex = ini_.ReadInteger(kAVSet, QStringLiteral("VideoDrvIndex"), 0);
  Rec_MicIndex = ini_.ReadInteger(kAVSet, QStringLiteral("Rec_MicIndex"), -1);
  Rec_MixIndex = ini_.ReadInteger(kAVSet, QStringLiteral("Rec_MixIndex"), -1);
  Out_WaveIndex = ini_.ReadInteger(kAVSet, QStringLiteral("Out_WaveIndex"), -1);
  Out_MicIndex = ini_.ReadInteger(kAVSet, QStringLiteral("Out_MicIndex"), -1);
}

bool TGuideCFG::Save()
{
  // Each write runs before "&& ok", so a failed key does not skip the keys after it, and the
  // result is false if any write failed.
  bool ok = ini_.WriteInteger(kAVSet, QStringLiteral("AudioInMixerID"), AudioInMixerID);
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("AudioOutMixerID"), AudioOutMixerID) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("AudioInDrvIndex"), AudioInDrvIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("AudioOutDrvIndex"), AudioOutDrvIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("VideoDrvIndex"), VideoDrvIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("Rec_MicIndex"), Rec_MicIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("Rec_MixIndex"), Rec_MixIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("Out_WaveIndex"), Out_WaveIndex) && ok;
  ok = ini_.WriteInteger(kAVSet, QStringLiteral("Out_MicIndex"), Out_MicIndex) && ok;
  return ok;
}

// ---- TzavChatCFG --------------------------------------------------------------------------------------------

TzavChatCFG::TzavChatCFG(QString exeDir, TDeviceQuery devices, TDescrambler descrambler)
    : ExeDir(std::move(exeDir)), devices_(std::move(devices)), descrambler_(std::move(descrambler))
{
  // Appending the slash here lets callers pass the folder in either form.
  if (!ExeDir.endsWith(u'/'))
    ExeDir += u'/';
  // When ExeDir is the chosen data folder this yields the separate config folder; any other folder
  // keeps its ini files in itself.
  ConfigDir = ConfigDirFor(ExeDir);
  // An empty descrambler falls back to the cipher layer's Descramble, so LoadServers can always
  // call descrambler_.
  if (!descrambler_)
    descrambler_ = [](const QByteArray& text) { return Descramble(text); };
}

QString TzavChatCFG::DefaultHomePage()
{
  return QStringLiteral(ZAV_HOME_PAGE);
}

void TzavChatCFG::Load()
{
  // 1. Devices.
  HasWaveOut = devices_.hasWaveOut && devices_.hasWaveOut();
  // Each query runs only when its function is set, so a default-constructed TDeviceQuery reports
  // neither audio output nor video input.
  HasVideoIn = devices_.hasVideoIn && devices_.hasVideoIn();

  // 2. Folders.
  TempDir = QDir::tempPath() + u'/';
  ExeFolder = WithoutTrailingSlash(ExeDir);

  // 3. "Site.ini", with the key overrides applied before any scrambled entry is read.
  {
    const TIniFile site(SitePath());
    ClientID = site.ReadInteger(QStringLiteral("SET"), QStringLiteral("ClientID"), 0);
    ScramblerKey = ReadOptionalKey(site, QStringLiteral("ScramblerKey"));
    StoredPasswordKey = ReadOptionalKey(site, QStringLiteral("StoredPasswordKey"));
    LobbyUserKey = ReadOptionalKey(site, QStringLiteral("LobbyUserKey"));
    LobbyPasswordKey = ReadOptionalKey(site, QStringLiteral("LobbyPasswordKey"));
    // Cleared first so that, on a reload after the key is removed from Site.ini, the password ends
    // up unset instead of keeping the earlier value.
    StorePassword.reset();
    if (site.ValueExists(kSecurity, QStringLiteral("StorePassword")))
      StorePassword = site.ReadString(kSecurity, QStringLiteral("StorePassword"), QString());
    ApplySecurity();
  }

  // 4. "Config.ini".
  const TIniFile config(ConfigPath());
  // Checked before anything is written, because Load ends by saving Config.ini only when this is a
  // fresh install.
  const bool existed = config.FileExists();
  ServerIP = 0;
  LoadServers(config);
  TokenPort = config.ReadInteger(kServerIM, QStringLiteral("Port"), 40000);
  // The IM server port is always one above the token port: Port=40000 gives ServerPort 40001, and
  // it has no key of its own.
  ServerPort = TokenPort + 1;
  TransPort = config.ReadInteger(QStringLiteral("ServerTrans"), QStringLiteral("Port"), 7500);
  // Any Port key marks the value as coming from Config.ini, even when it holds 7500.
  TransPortFrom = config.ValueExists(QStringLiteral("ServerTrans"), QStringLiteral("Port")) ? kTransPortFromConfig
                                                                                            : kTransPortDefault;
  // Out-of-range values are pulled back into 1..15: 0 or a negative number reads as 1, and 40
  // reads as 15.
  TransBlocksInFlight =
      std::clamp(config.ReadInteger(QStringLiteral("ServerTrans"), QStringLiteral("BlocksInFlight"), 1), 1, 15);
  AutoLogin = config.ReadBool(kSet, QStringLiteral("AutoLogin"), false);
  HideLogin = config.ReadBool(kSet, QStringLiteral("HideLogin"), false);
  SoundNotify = config.ReadBool(kSet, QStringLiteral("SoundNotify"), true);
  DispAllFriend = config.ReadBool(kSet, QStringLiteral("DispAllFriend"), true);
  DispNickName = config.ReadBool(kSet, QStringLiteral("DispNickName"), true);
  SaveChatHistory = config.ReadBool(kSet, QStringLiteral("SaveChatHistory"), true);
  VideoSingle = config.ReadInteger(kSet, QStringLiteral("VideoSingle"), 1000);
  SiteMark = config.ReadString(kSet, QStringLiteral("SiteMark"), QStringLiteral("0"));
  SiteName = config.ReadString(kSet, QStringLiteral("SiteName"), QStringLiteral("ZAVIO"));
  // Always exactly kStateMessageCount (5) entries, with missing keys read as empty strings, so
  // indexes 0..4 line up with Msg0..Msg4.
  StateMessages.clear();
  for (int i = 0; i < kStateMessageCount; ++i)
    StateMessages << config.ReadString(kStateMessage, QStringLiteral("Msg%1").arg(i), QString());
  UrlIndex = config.ReadString(kURL, QStringLiteral("Index"), DefaultHomePage());
  UrlAdLink = config.ReadString(kURL, QStringLiteral("AdLink"), QString());
  UrlBlog = config.ReadString(kURL, QStringLiteral("Blog"), QString());
  UrlGame = config.ReadString(kURL, QStringLiteral("Game"), QString());
  UrlGetFlash = config.ReadString(kURL, QStringLiteral("GetFlash"), QString());
  UrlSelectFlash = config.ReadString(kURL, QStringLiteral("SelectFlash"), QString());
  UrlRegist = config.ReadString(kURL, QStringLiteral("Regist"), QString());
  UrlAD = config.ReadString(kURL, QStringLiteral("AD"), QString());

  // 5. A fresh install gets its "Config.ini" (and "AVSet.ini") at once.
  GuideCFG = std::make_unique<TGuideCFG>(AVSetPath());
  if (!existed)
    Save();
}

void TzavChatCFG::LoadServers(const TIniFile& config)
{
  // Rebuilt from scratch; entries that fail to descramble are dropped, so a position in ServerList
  // need not match the number in the IP key.
  ServerList.clear();
  int count = config.ReadInteger(kServerIM, QStringLiteral("Count"), 0);
  // The cap keeps an oversized Count from making Load read an unbounded number of keys; a negative
  // Count reads none.
  if (count > kMaxServerEntries) {
    DebugError(
        QStringLiteral("Config.ini [ServerIM] Count %1 too large, reading %2").arg(count).arg(kMaxServerEntries));
    count = kMaxServerEntries;
  }
  for (int i = 0; i < count; ++i) {
    const QString key = QStringLiteral("IP%1").arg(i);
    // A missing key reads its plain default, which is not scrambled text and is skipped like any bad entry.
    const QString stored = config.ReadString(kServerIM, key, QStringLiteral("127.0.0.1"));
    // Entries are handled as Latin-1 on both sides, so the descrambled bytes map one to one onto
    // characters.
    const std::optional<QByteArray> plain = descrambler_(stored.toLatin1());
    if (!plain || plain->isEmpty()) {
      DebugError(QStringLiteral("Config.ini [ServerIM] %1 invalid").arg(key));
      continue;
    }
    ServerList << QString::fromLatin1(*plain).left(kServerTextLength);
  }
}

bool TzavChatCFG::Save()
{
  TIniFile config(ConfigPath());
  // The two interval keys are always written with these fixed values, and Load never reads them.
  bool ok = config.WriteInteger(kSet, QStringLiteral("IntervalShakeHand"), 30000);
  ok = config.WriteInteger(kSet, QStringLiteral("IntervalInRoom"), 10000) && ok;
  // Only the keys below are written; ServerList, the ports, BlocksInFlight, SiteMark, SiteName,
  // VideoSingle, the state messages and the Index and AD URLs are left as they are.
  ok = config.WriteBool(kSet, QStringLiteral("AutoLogin"), AutoLogin) && ok;
  ok = config.WriteBool(kSet, QStringLiteral("HideLogin"), HideLogin) && ok;
  ok = config.WriteBool(kSet, QStringLiteral("SoundNotify"), SoundNotify) && ok;
  ok = config.WriteBool(kSet, QStringLiteral("DispAllFriend"), DispAllFriend) && ok;
  ok = config.WriteBool(kSet, QStringLiteral("DispNickName"), DispNickName) && ok;
  ok = config.WriteBool(kSet, QStringLiteral("SaveChatHistory"), SaveChatHistory) && ok;
  ok = config.WriteString(kURL, QStringLiteral("AdLink"), UrlAdLink) && ok;
  ok = config.WriteString(kURL, QStringLiteral("Blog"), UrlBlog) && ok;
  ok = config.WriteString(kURL, QStringLiteral("Game"), UrlGame) && ok;
  ok = config.WriteString(kURL, QStringLiteral("GetFlash"), UrlGetFlash) && ok;
  ok = config.WriteString(kURL, QStringLiteral("SelectFlash"), UrlSelectFlash) && ok;
  ok = config.WriteString(kURL, QStringLiteral("Regist"), UrlRegist) && ok;
  // GuideCFG stays null until Load has run, so a Save before Load writes only Config.ini.
  if (GuideCFG)
    ok = GuideCFG->Save() && ok;
  if (!ok)
    DebugError(QStringLiteral("TzavChatCFG.Save: cannot write ") + ConfigPath());
  return ok;
}

void TzavChatCFG::ApplySecurity() const
{
  // Starts from the built-in keys on every call, so a key dropped from Site.ini returns to its
  // built-in value at the next Load instead of keeping an earlier override.
  TFixedKeys keys = DefaultFixedKeys();
  if (ScramblerKey)
    keys.scrambler = *ScramblerKey;
  if (StoredPasswordKey)
    keys.storedPassword = *StoredPasswordKey;
  if (LobbyUserKey)
    keys.lobbyUser = *LobbyUserKey;
  if (LobbyPasswordKey)
    keys.lobbyPassword = *LobbyPasswordKey;
  // SetFixedKeys changes the cipher layer's keys for the whole process, which is why this const
  // method still has an effect.
  SetFixedKeys(keys);
}

// ---- TUserConfig --------------------------------------------------------------------------------------------

TUserConfig::TUserConfig(QString exeDir, THotKeyHost* hotKeys)
    : ExeDir(std::move(exeDir)), HotKeys(hotKeys), ResourceDir(ProgramResourceDir())
{
  if (!ExeDir.endsWith(u'/'))
    ExeDir += u'/';
  MsgSound = DefaultMsgSound();
  SysSound = DefaultSysSound();
}

void TUserConfig::LoadLogin()
{
  // UserPath depends on UserID, so UserID must be set first; with ID 7 and ExeDir "/d/", this
  // reads "/d/7/User.dat".
  const TIniFile ini(UserPath());
  SavePWD = ini.ReadBool(QStringLiteral("Login"), QStringLiteral("SavePWD"), false);
  HideLogin = ini.ReadBool(QStringLiteral("Login"), QStringLiteral("HideLogin"), false);
}

bool TUserConfig::SaveLogin()
{
  // Creates the user folder with owner-only access before writing, so User.dat is never written
  // into a missing folder.
  if (!MakePrivateFolder(UserFolder())) {
    DebugError(QStringLiteral("TUserConfig.SaveLogin: cannot create ") + UserFolder());
    return false;
  }
  TIniFile ini(UserPath());
  // Joined with &&, so HideLogin is not written when the SavePWD write fails.
  const bool ok = ini.WriteBool(QStringLiteral("Login"), QStringLiteral("SavePWD"), SavePWD) &&
                  ini.WriteBool(QStringLiteral("Login"), QStringLiteral("HideLogin"), HideLogin);
  // Narrows User.dat to owner read and write after every save; its result does not change the
  // return value.
  MakePrivateFile(UserPath());
  return ok;
}

void TUserConfig::LoadSettings()
{
  const TIniFile ini(UserPath());
  SoundOn = ini.ReadBool(QStringLiteral("Sound"), QStringLiteral("IsOpen"), true);
  MsgSound = ini.ReadString(QStringLiteral("Sound"), QStringLiteral("Msg"), DefaultMsgSound());
  SysSound = ini.ReadString(QStringLiteral("Sound"), QStringLiteral("Sys"), DefaultSysSound());
  MsgHotType = ini.ReadBool(QStringLiteral("HotKey"), QStringLiteral("MsgHotType"), true);
  ScrHotType = ini.ReadBool(QStringLiteral("HotKey"), QStringLiteral("ScrHotType"), true);
  // An unreadable list is logged and replaced by its fallback; both fallbacks passed below parse,
  // so dereferencing that result holds.
  const auto readKeys = [&](const QString& key, const QString& fallback, std::vector<int>& target) {
    const QString text = ini.ReadString(QStringLiteral("HotKey"), key, fallback);
    if (auto keys = ParseKeyList(text, u'-')) {
      target = std::move(*keys);
    } else {
      DebugError(QStringLiteral("User.dat [HotKey] %1 invalid").arg(key));
      target = *ParseKeyList(fallback, u'-');
    }
  };
  readKeys(QStringLiteral("MsgHot"), QStringLiteral("2-85"), MsgHot);
  readKeys(QStringLiteral("ScrHot"), QStringLiteral("2-81"), ScrHot);
  StateMessages.clear();
  // The user file stores its own Count, unlike the fixed five program texts; a Count above
  // kMaxStateMessages (100) reads only the first 100, and a negative one reads none.
  int count = ini.ReadInteger(kStateMessage, QStringLiteral("Count"), 0);
  if (count > kMaxStateMessages) {
    DebugError(QStringLiteral("User.dat [StateMessage] Count %1 too large").arg(count));
    count = kMaxStateMessages;
  }
  for (int i = 0; i < count; ++i)
    StateMessages << ini.ReadString(kStateMessage, QStringLiteral("Msg%1").arg(i), QString());
}

bool TUserConfig::SaveSettings()
{
  if (!MakePrivateFolder(UserFolder()))
    return false;
  TIniFile ini(UserPath());
  bool ok = ini.WriteBool(QStringLiteral("Sound"), QStringLiteral("IsOpen"), SoundOn);
  ok = ini.WriteString(QStringLiteral("Sound"), QStringLiteral("Msg"), MsgSound) && ok;
  ok = ini.WriteString(QStringLiteral("Sound"), QStringLiteral("Sys"), SysSound) && ok;
  ok = ini.WriteBool(QStringLiteral("HotKey"), QStringLiteral("MsgHotType"), MsgHotType) && ok;
  ok = ini.WriteBool(QStringLiteral("HotKey"), QStringLiteral("ScrHotType"), ScrHotType) && ok;
  // Stored with "-" between numbers, so {2, 65} becomes "2-65", the form LoadSettings parses back.
  ok = ini.WriteString(QStringLiteral("HotKey"), QStringLiteral("MsgHot"), KeyListText(MsgHot, u'-')) && ok;
  ok = ini.WriteString(QStringLiteral("HotKey"), QStringLiteral("ScrHot"), KeyListText(ScrHot, u'-')) && ok;
  ok = ini.WriteInteger(kStateMessage, QStringLiteral("Count"), static_cast<int>(StateMessages.size())) && ok;
  for (qsizetype i = 0; i < StateMessages.size(); ++i)
    ok = ini.WriteString(kStateMessage, QStringLiteral("Msg%1").arg(i), StateMessages[i]) && ok;
  MakePrivateFile(UserPath());
  return ok;
}

std::optional<std::vector<int>> TUserConfig::ParseKeyList(const QString& text, QChar separator)
{
  // Every part must trim to a non-negative integer: " 2 - 65 " gives {2, 65}, while "2--65" or an
  // empty text contains an empty part and yields nullopt.
  const QStringList parts = text.split(separator);
  std::vector<int> keys;
  for (const QString& part : parts) {
    bool ok = false;
    const int value = part.trimmed().toInt(&ok);
    if (!ok || value < 0)
      return std::nullopt;
    keys.push_back(value);
  }
  if (keys.empty())
    return std::nullopt;
  return keys;
}

QString TUserConfig::KeyListText(const std::vector<int>& keys, QChar separator)
{
  QStringList parts;
  for (int key : keys)
    parts << QString::number(key);
  return parts.join(separator);
}

bool TUserConfig::SetKeyList(const QString& text, QChar separator, std::vector<int>& keys)
{
  auto parsed = ParseKeyList(text, separator);
  if (!parsed)
    return false;
  keys = std::move(*parsed);
  return true;
}

QString TUserConfig::HotKeyText(const std::vector<int>& keys)
{
  QString text;
  // Known codes become names (1 ALT, 2 CTRL, 4 SHIFT, 65..90 their letter, 112..123 F1..F12);
  // other codes add no text but still get a separator, so {2, 4, 112} gives "CTRL + SHIFT + F1".
  for (size_t i = 0; i < keys.size(); ++i) {
    const int key = keys[i];
    if (key == 1)
      text += QStringLiteral("ALT");
    else if (key == 2)
      text += QStringLiteral("CTRL");
    else if (key == 4)
      text += QStringLiteral("SHIFT");
    else if (key >= 65 && key <= 90)
      text += QChar(key);
    else if (key >= 112 && key <= 123)
      text += u'F' + QString::number(key - 111);
    if (i + 1 < keys.size())
      text += QStringLiteral(" + ");
  }
  return text;
}

void TUserConfig::Register(int id, const std::vector<int>& keys)
{
  // Nothing is registered without a host or without keys; a one-key list registers that key with
  // no modifiers.
  if (!HotKeys || keys.empty())
    return;
  int modifiers = 0;
  // Every key but the last is ORed into the modifier mask and the last one is the key itself, so
  // {2, 4, 65} registers modifiers 6 with key 65.
  for (size_t i = 0; i + 1 < keys.size(); ++i)
    modifiers |= keys[i];
  if (!HotKeys->RegisterHotKey(id, modifiers, keys.back()))
    DebugMsg(QStringLiteral("RegisterHotKey %1 failed").arg(id));  // ignored, as the platform's own errors
}

void TUserConfig::RegisterMsgHotKey()
{
  Register(kMsgHotKeyId, MsgHot);
}
void TUserConfig::RegisterScrHotKey()
{
  Register(kScrHotKeyId, ScrHot);
}

void TUserConfig::UnregisterHotKeys()
{
  if (!HotKeys)
    return;
  HotKeys->UnregisterHotKey(kMsgHotKeyId);
  HotKeys->UnregisterHotKey(kScrHotKeyId);
}

QStringList MergedStateMessages(const TzavChatCFG& cfg, const TUserConfig& user)
{
  // The program-wide texts come first, so a menu index below kStateMessageCount refers to
  // Config.ini and higher indexes refer to User.dat.
  return cfg.StateMessages + user.StateMessages;
}
