// The local store of one signed-in user: chat history (one-to-one and crowd), the last known friend groups and
// friends, the own profile with the remembered password, recent contacts and favourite rooms.  One encrypted
// SQLCipher file "zavChat.dat" per user number, in the folder named by the number under the base folder.
//
// The store never deletes or overwrites a file it cannot open (wrong password, damaged file, another instance):
// OpenStore fails, LastError tells why and the file stays as it was.
//
// Locks: message writes and TakeChatMessages / TakeCrowdMessages take csHistory themselves, so callers must not
// hold it.  The store is otherwise used from one thread at a time (the user-interface thread).
#pragma once

#include "zavChatCommand.h"
#include "zavSqlite.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The default database password: the value of the store-password setting when nobody set one.
QString DefaultStorePassword();

// One message as the chat windows show it.
struct TMessageItem {
  TUserNo UserID;    // author
  QString Name;      // author's name, at most 30 characters
  QString TimeText;  // time of day of the send time, "hh:mm:ss"
  QDateTime Time;    // the full send time, exact to the millisecond, in local time (held as a fixed offset from
                     // UTC); invalid when unknown, e.g. an item read from an export file
  QString Content;   // chat HTML
  TUserNo Peer;      // the other party of the conversation the item is from (the store's one-to-one reads fill it)
  QString PeerName;
};
using TMessageItems = std::vector<TMessageItem>;

// One row of zavChatMessage as it is appended.
struct TChatMessageRow {
  TUserNo UserID;  // author
  QString Name;
  TUserNo FriendID;  // the other party
  QString FriendName;
  QString Content;
  QDateTime Time;
  bool Read = false;
};

struct TFriendGroupRow {
  TGroupNo GroupID;
  QString GroupName;
};

enum class TStoreError {
  None,
  NotOpen,             // an operation before OpenStore succeeded
  CannotCreateFolder,  // the user's folder could not be made
  WrongKeyOrDamaged,   // the file exists but cannot be read with the password
  InUse,               // another program holds the file
  CannotOpen,          // no permission, not a file, ...
  NewerVersion,        // written by a newer version of the program
  Failed,              // a statement failed (disk full, I/O error)
};

// The numbered schema steps.  The store runs the missing ones at opening, each in its own transaction.
int StoreSchemaLatest();
// The version a database is at (0 for a fresh file).
int StoreSchemaVersion(zav::sql::TDatabase& db);
// Runs the steps after the current version up to and including `upTo`; false (with nothing of the failing step
// kept) on error.
// `owner` is the user number the store belongs to (conversations are keyed by the other party of the owner).
bool MigrateStore(zav::sql::TDatabase& db, int upTo, TUserNo owner = TUserNo{});
// The text the search compares: the content folded to one letter case (not only ASCII).
QString FoldForSearch(const QString& text);
// The same as UTF-8, given the text and its UTF-8 form (quicker for text of ASCII and Chinese).
QByteArray FoldForSearchUtf8(const QString& text, const QByteArray& utf8);
// The search index's words for a folded text (UTF-8): one word per pair of neighbouring characters, in order, and
// with endMark one more for the last character and the end.
QByteArray SearchGrams(const QByteArray& folded, bool endMark = true);
// The full-text query that finds the texts containing the text (letter case ignored); empty for the empty text.
QByteArray SearchMatch(const QString& text);
// What the search index keeps of a folded text: the pairs of every run between tag marks ("<", ">"), except the
// insides of tags of at most kMaxDictionaryTag bytes, which are kept once per store in a dictionary of tags.
inline constexpr qsizetype kMaxDictionaryTag = 120;
struct TSearchIndexText {
  QByteArray Grams;
  std::vector<QByteArray> Tags;
};
TSearchIndexText SearchIndexText(const QByteArray& folded);

class TdatChatIM {
public:
  explicit TdatChatIM(QString baseFolder, QString password = DefaultStorePassword());
  ~TdatChatIM();
  TdatChatIM(const TdatChatIM&) = delete;
  TdatChatIM& operator=(const TdatChatIM&) = delete;

  // The path of a user's database under a base folder (an existing file spelt in another letter case is used).
  static QString StorePath(const QString& baseFolder, TUserNo userId);

  // Makes the folder, creates or opens the database, runs the missing schema steps and keeps the path.  A
  // store open for another user is closed first.  False on failure: see LastError / LastErrorText.
  bool OpenStore(TUserNo userId);
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }
  QString Path() const { return path_; }
  TUserNo UserID() const { return userId_; }
  TStoreError LastError() const { return error_; }
  // A short text for the user, naming the file.
  QString LastErrorText() const;

  // --- chat history --------------------------------------------------------------------------------------
  bool AppendChatMessage(TUserNo authorId, const QString& authorName, bool read, const QDateTime& time,
                         const QString& content, const QString& friendName, TUserNo friendId);
  // Several rows in one transaction: all are stored or none.
  bool AppendChatMessages(const std::vector<TChatMessageRow>& rows);
  bool AppendCrowdMessage(TCrowdNo crowdId, TUserNo authorId, bool read, const QDateTime& time, const QString& content,
                          const QString& authorName);
  // Whether a message with this author, send time and content is stored already: the identity of a received
  // message, so one the server sends again (its acknowledgement was lost) is taken once.
  bool HasChatMessage(TUserNo authorId, const QDateTime& time, const QString& content);
  bool HasCrowdMessage(TCrowdNo crowdId, TUserNo authorId, const QDateTime& time, const QString& content);
  // Rows of the conversation with the given read flag, in stored order; each is handed out and marked read.
  bool TakeChatMessages(TUserNo userId, bool read, TMessageItems& items);
  bool TakeCrowdMessages(TCrowdNo crowdId, bool read, TMessageItems& items);
  // Every row the user wrote or received, in stored order; nothing is marked.
  bool LoadConversation(TUserNo userId, TMessageItems& items);
  // The rows LoadConversation would give as they stand now: how many, and the last one's rowid.
  struct TConversationSpan {
    int64_t Rows = 0;
    int64_t LastRowID = 0;
  };
  std::optional<TConversationSpan> MeasureConversation(TUserNo userId);
  // Rows first .. first + count - 1 (from 0, in stored order) of the measured conversation, appended to items;
  // fewer at its end.  Rows stored after the measure are not part of it.  Read from whichever end is nearer.
  bool LoadConversationPage(TUserNo userId, const TConversationSpan& span, int64_t first, int64_t count,
                            TMessageItems& items);
  // Rows whose content contains the text, letter case ignored; userId 0 searches every conversation.
  bool SearchMessages(TUserNo userId, const QString& text, TMessageItems& items);
  // Appends one read row per item.  The author of each item is kept; the other party is A when the author is B,
  // else B.  The time is the item's Time when valid, else its TimeText ("yyyy-MM-dd hh:mm:ss", or a time of day
  // alone, dated 30 December 1899).  All items or none are stored.
  bool ImportMessages(TUserNo partyAId, const QString& partyAName, const TMessageItems& items,
                      const QString& partyBName, TUserNo partyBId);
  // The same for items handed over in pieces: `next` fills the next piece and returns false when reading fails
  // (an empty piece ends the items).  All pieces or none are stored, in one transaction.
  using TItemSource = std::function<bool(TMessageItems&)>;
  bool ImportMessages(TUserNo partyAId, const QString& partyAName, const TItemSource& next, const QString& partyBName,
                      TUserNo partyBId);
  bool DeleteConversation(TUserNo userId);

  // --- friends, groups and own profile (each save replaces the whole table in one transaction) ----------------
  std::optional<std::vector<TFriendGroupRow>> ReadFriendGroups();
  bool WriteFriendGroups(const std::vector<TFriendGroupRow>& groups);
  // Friends as fresh records: the fields the table holds, Status 3 (offline), everything else zero or empty.
  std::optional<std::vector<TUserRec>> ReadFriends();
  // NickName is stored with its tags removed.
  bool WriteFriends(const std::vector<TUserRec>& friends);
  // The own profile row; encryptedPassword is stored as given (the AES text form), UserPwd of `me` is not.
  bool WriteMyInfo(const TUserRec& me, const QString& encryptedPassword);
  std::optional<TUserRec> ReadMyInfo(QString* encryptedPassword = nullptr);

  // --- recent contacts and favourite rooms ---------------------------------------------------------------
  enum class TTouch { Refreshed, Appended, Failed };
  // Refreshes the contact's time or appends it (Appended: the recent-contact tree then puts the user on top).
  // Keeps the 20 contacts used most recently.
  TTouch TouchRecentContact(TUserNo userId, const QDateTime& now = QDateTime::currentDateTime());
  // The same for favourite rooms, keeping 10.
  TTouch TouchFavouriteRoom(int32_t roomId, const QDateTime& now = QDateTime::currentDateTime());
  // Recent contacts, longest unused first.
  std::vector<TUserNo> LoadRecentContacts();
  std::vector<int32_t> LoadFavouriteRooms();

  // The encrypted password of the first zavUserInfo row of a user's store, read without creating or changing
  // anything; empty optional when there is no store, no row, or the store cannot be read.
  static std::optional<QString> ReadSavedPassword(const QString& baseFolder, TUserNo userId,
                                                  const QString& password = DefaultStorePassword());

  // For tests and the benchmark.
  zav::sql::TDatabase& Database() { return db_; }

private:
  bool Fail(TStoreError error);
  using TRowSource = std::function<bool(std::vector<TChatMessageRow>&)>;
  // Appends the rows handed over in pieces (an empty piece ends them) in one transaction.
  bool AppendChatRows(const TRowSource& next);
  bool ReadItems(zav::sql::TStatement& stmt, TMessageItems& items, std::vector<int64_t>* rowIds);
  // The rows of the filter "FriendID=n OR UserID=n" and the condition `extra` (its text parameters ?2, ?3, ...
  // are extraUtf8), in stored order.
  bool ReadConversation(TUserNo userId, const char* extra, const std::vector<QByteArray>& extraUtf8,
                        TMessageItems& items, std::vector<int64_t>* rowIds);
  TTouch TouchRecent(int32_t type, int32_t id, const QDateTime& now, int keep);

  QString baseFolder_;
  QString password_;
  QString path_;
  TUserNo userId_;
  TStoreError error_ = TStoreError::NotOpen;
  zav::sql::TDatabase db_;
  zav::sql::TStatement insertChat_;  // kept while the store is open; declared after db_ so it goes first
  zav::sql::TStatement indexChat_;
  zav::sql::TStatement insertTag_;
  QSet<QByteArray> knownTags_;  // tags known to be in zavChatTag
  static constexpr qsizetype kKnownTagsKept = 10000;
};

// --- Login.dat: the numbers that signed in on this computer, most recent first ------------------------------
inline constexpr int LoginListLimit = 10;
QString LoginListPath(const QString& programFolder);
// The numbers of the file (lines that are not numbers are skipped, at most ten); empty when it is missing.
std::vector<TUserNo> LoadLoginList(const QString& programFolder);
// Writes the file whole (a crash leaves the old or the new file, never half of one).
bool SaveLoginList(const QString& programFolder, const std::vector<TUserNo>& numbers);
// Moves (or inserts) the number to the front and drops what lies beyond the tenth.
void PutFirstInLoginList(std::vector<TUserNo>& numbers, TUserNo userId);

// --- the registries and the store (the main window's load and save steps) ----------------------------------------
class TUserGroup;
class TUserManage;
class TUserFriendManage;

// Replaces the group list with the stored groups (numbers kept unique by TUserGroup::Add), under csUser.
// Loading stops at an error; what was read stays.
bool LoadFriendGroups(TdatChatIM& store, TUserGroup& groups);
// Only while OwnUser is signed in: the table is replaced by the groups in list order.
bool SaveFriendGroups(TdatChatIM& store, const TUserGroup& groups);
// Empties the friend list, then registers every stored friend (offline, AddOrUpdate) and lists it, under csUser.
bool LoadFriends(TdatChatIM& store, TUserManage& users, TUserFriendManage& friends);
// Only while OwnUser is signed in: the table is replaced by every listed friend (strangers and blacklist included),
// read under csUser.
bool SaveFriends(TdatChatIM& store, const TUserFriendManage& friends);
// Only while signed in: the own profile row.  The password is kept, under the AES text cipher with the key
// FixedKeys().storedPassword, only when the user asked to remember it; otherwise the column is left empty.
bool SaveMyInfo(TdatChatIM& store, const TUserRec& own, bool rememberPassword);
// The remembered password of a user number (typed in the login panel) into own.UserPwd; true only when a
// non-empty password was read and decrypted.  Creates and changes nothing.
bool LoadSavedPassword(const QString& baseFolder, TUserNo userId, TUserRec& own,
                       const QString& storePassword = DefaultStorePassword());
