// Everything the servers keep between runs: accounts, friend groups and friends, friend requests and the
// notices about them, offline messages, crowds, emoticon catalogues, room categories, rooms and favourites.
// One SQLCipher file ("server.db") in the data folder, keyed by a random key kept beside it ("server.key",
// readable by the owner only).  Used from one thread.
#pragma once

#include "zavServerDb.h"
#include "zavServerPassword.h"
#include "zavServerTypes.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace zav::server {

class TServerStore {
public:
  // The numbered schema steps; a test may run them one by one.
  static std::vector<TServerDb::TMigration> Migrations();

  // Creates the folder, the key and the file when missing and brings the schema up to date.
  bool open(const QString& dataDir);
  QString errorText() const { return m_error; }
  TServerDb& db() { return m_db; }

  // --- accounts
  enum class TAddResult { Added, Taken, Invalid, Failed };
  TAddResult addAccount(const TAccount& account, const QByteArray& md5Hex, int iterations = kDefaultPbkdf2Iterations);
  std::optional<TAccount> account(TUserNo number);
  bool exists(TUserNo number);
  bool checkPassword(TUserNo number, const QByteArray& md5Hex);
  bool setPassword(TUserNo number, const QByteArray& md5Hex, int iterations = kDefaultPbkdf2Iterations);
  // The stored verifier and whether the account is disabled, for a check made elsewhere (nullopt: no such
  // account); and a verifier made elsewhere stored as the account's password.
  struct TStoredPassword {
    TPasswordVerifier verifier;
    bool disabled = true;
  };
  std::optional<TStoredPassword> storedPassword(TUserNo number);
  bool setVerifier(TUserNo number, const TPasswordVerifier& verifier);
  bool setExPwd(TUserNo number, const QString& exPwd);
  // Writes the fields a user may edit: nick, head, sex, age, country, province, phone, mobile, e-mail, QQ,
  // note and validation mode.  Every other field of the record is left as it is.
  bool updateProfile(const TAccount& edited);
  // Every stored field but the number and the password (administration and tests).
  bool replaceAccount(const TAccount& account);
  // Takes price from the balance when it suffices; false (and no change) otherwise.
  bool charge(TUserNo number, qint32 price);
  // Sets the balance of an account; false when there is no such account or the amount is negative.
  bool setMoney(TUserNo number, qint32 money);
  // Whether an account has exactly this nick.
  bool nickTaken(const QString& nick);
  // Accounts whose nick contains the text, lowest number first.
  QList<TAccount> findByNick(const QString& part, int limit);
  qint64 accountCount();
  QList<TUserNo> accountNumbers();

  // --- friend groups (every account has -1, -2 and -3)
  QList<TGroup> groups(TUserNo owner);
  bool hasGroup(TUserNo owner, TGroupNo group);
  // Adds a group; when the number is taken the next free one is used.  Returns the number used.
  std::optional<TGroupNo> addGroup(TUserNo owner, TGroupNo wanted, const QString& name);
  bool renameGroup(TUserNo owner, TGroupNo group, const QString& name);
  // Deletes an ordinary group; its friends move to the default group.
  bool deleteGroup(TUserNo owner, TGroupNo group);

  // --- friends (a directed relation: owner lists friend)
  QList<TFriend> friends(TUserNo owner);
  std::optional<TGroupNo> friendGroup(TUserNo owner, TUserNo other);
  // Users whose friend list holds the user.
  QList<TUserNo> watchers(TUserNo user);
  bool addFriend(TUserNo owner, TUserNo other, TGroupNo group);
  bool removeFriend(TUserNo owner, TUserNo other);
  bool moveFriend(TUserNo owner, TUserNo other, TGroupNo group);

  // --- friend requests, grants and queued notices
  bool putRequest(const TFriendRequest& request);  // replaces an older request between the same two users
  std::optional<TFriendRequest> takeRequest(TUserNo requester, TUserNo target);
  // Requests to the target not yet shown to it, oldest first; take... marks them shown.
  QList<TFriendRequest> undeliveredRequests(TUserNo target);
  QList<TFriendRequest> takeUndeliveredRequests(TUserNo target);
  bool markRequestDelivered(TUserNo requester, TUserNo target);
  bool addGrant(TUserNo accepter, TUserNo requester);
  bool takeGrant(TUserNo accepter, TUserNo requester);
  bool queueNotice(const TQueuedNotice& notice);
  QList<TQueuedNotice> notices(TUserNo receiver);
  bool deleteNotice(qint64 id);
  QList<TQueuedNotice> takeNotices(TUserNo receiver);

  // --- offline messages, oldest first
  bool putOffline(const TOfflineMessage& message);
  int offlineCount(TUserNo receiver);
  QList<TOfflineMessage> offlineFor(TUserNo receiver);
  // At most limit of them, those stored after the row afterId.
  QList<TOfflineMessage> offlineAfter(TUserNo receiver, qint64 afterId, int limit);
  bool deleteOffline(qint64 id);

  // --- messages passed on to a signed-in receiver and not yet acknowledged by its client, oldest first
  qint64 putPassed(TUserNo receiver, const QByteArray& packet);  // the new row, 0 when it could not be stored
  qint64 lastPassed(TUserNo receiver);                           // the newest row, 0 when none
  // At most limit of them, stored after the row afterId and not after the row upToId.
  QList<TPassedMessage> passedAfter(TUserNo receiver, qint64 afterId, qint64 upToId, int limit);
  bool deletePassed(qint64 id);
  bool deletePassed(const std::vector<qint64>& ids);  // all or none

  // --- crowds
  std::optional<TCrowd> createCrowd(TUserNo owner, const QString& name, const QString& description);
  std::optional<TCrowd> crowd(TCrowdNo id);
  QList<TCrowd> crowdsOf(TUserNo member);
  bool modifyCrowd(TCrowdNo id, const QString& name, const QString& description);
  bool addCrowdMember(TCrowdNo id, TUserNo member);
  bool removeCrowdMember(TCrowdNo id, TUserNo member);
  bool setCrowdAdmin(TCrowdNo id, TUserNo member, bool admin);

  // --- catalogues and rooms
  QList<TEmotion> emotions();
  QList<TEmotion3D> emotions3D();
  QList<TMagicEmotion> magicEmotions();
  std::optional<TMagicEmotion> magicEmotion(qint32 number);
  QList<TRoomClass> roomClasses();
  QList<TRoom> rooms();
  QList<TRoom> favouriteRooms(TUserNo owner);
  bool putEmotion(const TEmotion& e);
  bool putEmotion3D(const TEmotion3D& e);
  bool putMagicEmotion(const TMagicEmotion& e);
  bool putRoomClass(const TRoomClass& c);
  bool putRoom(const TRoom& r);
  bool addFavouriteRoom(TUserNo owner, TRoomNo room);

private:
  bool ensureFixedGroups(TUserNo owner);
  // The account's row alone, without the nick index.
  bool writeAccount(const TAccount& account);
  bool writeProfile(const TAccount& edited);
  QList<TUserNo> crowdList(TCrowdNo id, bool adminsOnly);

  TServerDb m_db;
  QString m_error;
};

}  // namespace zav::server
