// Program-wide settings ("Site.ini", "Config.ini"), audio and video devices ("AVSet.ini") and the per-user
// settings ("User.dat"), all kept in the program folder.
#pragma once

#include "zavHotKey.h"
#include "zavIniFile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Device queries behind HasWaveOut and HasVideoIn; the windowed program answers them through Qt Multimedia.
struct TDeviceQuery {
  std::function<bool()> hasWaveOut;
  std::function<bool()> hasVideoIn;
};

// Turns a scrambled [ServerIM] entry back into text; an empty optional when the entry is not valid scrambled text.
using TDescrambler = std::function<std::optional<QByteArray>(const QByteArray&)>;

// "AVSet.ini": the chosen audio and video devices.
class TGuideCFG {
public:
  explicit TGuideCFG(const QString& path);  // reads at once
  bool Save();

  int AudioInMixerID = 0;
  int AudioOutMixerID = 0;
  int AudioInDrvIndex = 0;
  int AudioOutDrvIndex = 0;
  int VideoDrvIndex = 0;
  int Rec_MicIndex = -1;
  int Rec_MixIndex = -1;
  int Out_WaveIndex = -1;
  int Out_MicIndex = -1;

private:
  TIniFile ini_;
};

class TzavChatCFG {
public:
  static constexpr int kMaxServerEntries = 64;
  static constexpr int kServerTextLength = 20;
  static constexpr int kStateMessageCount = 5;

  // exeDir: the program folder with a trailing "/".
  explicit TzavChatCFG(QString exeDir, TDeviceQuery devices = {}, TDescrambler descrambler = {});

  void Load();
  bool Save();

  // "Site.ini"
  int ClientID = 0;
  // Overrides of the built-in keys from [Security] of "Site.ini"; unset keys keep the built-in values.
  std::optional<QByteArray> ScramblerKey;
  std::optional<QByteArray> StoredPasswordKey;
  std::optional<QByteArray> LobbyUserKey;
  std::optional<QByteArray> LobbyPasswordKey;
  std::optional<QString> StorePassword;  // the local store password

  // Session values, set by the token exchange.
  uint32_t ServerIP = 0;  // network order, 0 = none
  int32_t SessionKey = 0;
  int64_t LastAnswerTick = 0;

  // "Config.ini"
  QStringList ServerList;  // descrambled [ServerIM] entries in file order, at most 20 characters each
  int TokenPort = 40000;
  int ServerPort = 40001;
  int TransPort = 7500;
  // Where TransPort was taken from, for the messages that name the relay: the Config.ini key, a program's option
  // (which sets it), or the default.
  QString TransPortFrom = kTransPortDefault;
  static inline const QString kTransPortFromConfig = QStringLiteral("Config.ini [ServerTrans] Port");
  static inline const QString kTransPortDefault = QStringLiteral("默认值");
  // [ServerTrans] BlocksInFlight: file blocks a download asks ahead on each of its request chains (1..15).  1 is the
  // protocol's own pacing; more lifts the rate on links where round trips, not the link itself, hold it down.
  int TransBlocksInFlight = 1;
  bool AutoLogin = false;
  bool HideLogin = false;
  bool SoundNotify = true;
  bool DispAllFriend = true;
  bool DispNickName = true;
  bool SaveChatHistory = true;
  int VideoSingle = 1000;
  QString SiteMark = QStringLiteral("0");
  QString SiteName = QStringLiteral("ZAVIO");
  QStringList StateMessages;  // the five program-wide auto-reply texts, empty ones included
  int AutoReplyIndex = -1;
  QString UrlIndex, UrlAdLink, UrlBlog, UrlGame, UrlGetFlash, UrlSelectFlash, UrlRegist, UrlAD;

  // Derived and device values.
  bool HasWaveOut = false;
  bool HasVideoIn = false;
  QString ExeDir;
  QString ConfigDir;  // "Site.ini", "Config.ini" and "AVSet.ini"; ends with "/"
  QString ExeFolder;
  QString TempDir;
  QString ChatDB;

  std::unique_ptr<TGuideCFG> GuideCFG;

  QString SitePath() const { return ConfigDir + QStringLiteral("Site.ini"); }
  QString ConfigPath() const { return ConfigDir + QStringLiteral("Config.ini"); }
  QString AVSetPath() const { return ConfigDir + QStringLiteral("AVSet.ini"); }

  // Hands the [Security] overrides to the cipher layer.
  void ApplySecurity() const;

  static QString DefaultHomePage();

private:
  void LoadServers(const TIniFile& config);

  TDeviceQuery devices_;
  TDescrambler descrambler_;
};

class TUserConfig {
public:
  static constexpr int kMsgHotKeyId = 100;
  static constexpr int kScrHotKeyId = 200;
  static constexpr int kMaxStateMessages = 100;

  TUserConfig(QString exeDir, THotKeyHost* hotKeys);

  QString UserFolder() const { return ExeDir + QString::number(UserID) + u'/'; }
  QString UserPath() const { return UserFolder() + QStringLiteral("User.dat"); }

  void LoadLogin();
  bool SaveLogin();
  void LoadSettings();
  bool SaveSettings();

  void RegisterMsgHotKey();
  void RegisterScrHotKey();
  void UnregisterHotKeys();

  QString MsgHotText() const { return HotKeyText(MsgHot); }
  QString ScrHotText() const { return HotKeyText(ScrHot); }
  // Numbers joined by "+", as the settings window builds them; false (list unchanged) when not such a list.
  bool SetMsgHot(const QString& text) { return SetKeyList(text, u'+', MsgHot); }
  bool SetScrHot(const QString& text) { return SetKeyList(text, u'+', ScrHot); }

  static QString HotKeyText(const std::vector<int>& keys);
  // Numbers joined by separator; an empty optional when a part is not a number or nothing is there.
  static std::optional<std::vector<int>> ParseKeyList(const QString& text, QChar separator);
  static QString KeyListText(const std::vector<int>& keys, QChar separator);

  QString ExeDir;
  THotKeyHost* HotKeys = nullptr;
  int32_t UserID = 0;
  bool SavePWD = false;
  bool HideLogin = false;
  bool SoundOn = true;
  bool MsgHotType = true;
  bool ScrHotType = true;
  QString MsgSound;
  QString SysSound;
  std::vector<int> MsgHot{2, 85};
  std::vector<int> ScrHot{2, 81};
  QStringList StateMessages;

  // The sounds laid beside the program (never in the data folder).
  QString ResourceDir;
  QString DefaultMsgSound() const { return ResourceDir + QStringLiteral("Music/消息.wav"); }
  QString DefaultSysSound() const { return ResourceDir + QStringLiteral("Music/按键.wav"); }

private:
  static bool SetKeyList(const QString& text, QChar separator, std::vector<int>& keys);
  void Register(int id, const std::vector<int>& keys);
};

// The choices of the away menu: the five program-wide texts, then the user's own texts.
QStringList MergedStateMessages(const TzavChatCFG& cfg, const TUserConfig& user);
