// The history pager: one conversation of the local store cut into pages, rendered as HTML for a rich-text pane,
// searched, exported to a history file and imported from one.
//
// History file: GBK text, every line ended by CR LF.  Line 1 the friend's number, line 2 the friend's name, then
// three lines per message: time of day TAB author name TAB author number; the message text (TextBetweenTags of
// its chat HTML); an empty line.
#pragma once

#include "ChatIMData.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <optional>

struct THistoryFile {
  TUserNo FriendID;
  QString FriendName;
  TMessageItems Items;  // contents wrapped in the plain chat format
};

// The bytes of a history file for a conversation: its head, then the groups of the items.
QByteArray WriteHistoryFile(TUserNo friendId, const QString& friendName, const TMessageItems& items);
QByteArray HistoryFileHead(TUserNo friendId, const QString& friendName);
QByteArray HistoryFileItems(const TMessageItems& items);
// Reads a history file; an empty optional with the reason when the first line is not a number or an author
// number does not read (a trailing incomplete group of lines is ignored).
std::optional<THistoryFile> ReadHistoryFile(const QByteArray& bytes, QString* why = nullptr);

// A history file read a piece at a time, with the rules of ReadHistoryFile.
class THistoryFileReader {
public:
  explicit THistoryFileReader(QIODevice& device) : device_(device) {}
  // The friend's number and name; false with the reason when they do not read.
  bool ReadHead(QString* why = nullptr);
  // Up to `most` further messages appended to items (none at the end); false with the reason when a group does
  // not read or the device fails.
  bool ReadItems(TMessageItems& items, int most, QString* why = nullptr);
  TUserNo FriendID() const { return friendId_; }
  const QString& FriendName() const { return friendName_; }

private:
  // The next line without its CR LF; terminated false for the rest of the file after the last CR LF.
  bool NextLine(QByteArray& line, bool& terminated);

  QIODevice& device_;
  QByteArray buffer_;
  qsizetype used_ = 0;  // bytes of buffer_ already handed out
  bool end_ = false;    // nothing more to read from the device
  bool finished_ = false;
  qsizetype lineNo_ = 0;
  TUserNo friendId_;
  QString friendName_;
};

// Files larger than this are refused by ImportHistory.
inline constexpr qint64 kMaxHistoryFileBytes = 256ll * 1024 * 1024;

// One conversation is read a page at a time: only the page shown is held.
class THistory {
public:
  using TSpan = TdatChatIM::TConversationSpan;
  using TMeasure = std::function<std::optional<TSpan>(TUserNo)>;
  using TLoadPage = std::function<bool(TUserNo, const TSpan&, int64_t first, int64_t count, TMessageItems&)>;
  using TImport = std::function<bool(TUserNo, const QString&, const TdatChatIM::TItemSource&, const QString&, TUserNo)>;
  using TSearch = std::function<bool(TUserNo, const QString&, TMessageItems&)>;

  // programFolder ends with "/"; the emoticons are under its "picture/".
  THistory(TUserNo own, int pageSize, QString programFolder, QString ownNick);

  TMeasure MeasureConversation;
  TLoadPage LoadConversationPage;
  TImport ImportMessages;
  TSearch SearchMessages;
  // Binds the functions to a store (taking csHistory where the store does).
  void BindStore(TdatChatIM& store);

  bool OpenConversation(TUserNo friendId, const QString& friendName);
  QString ShowFirstPage();
  QString ShowPrevPage();
  QString ShowNextPage();
  QString ShowLastPage();
  QString RenderPage(int page);
  QString SearchHistory(TUserNo friendId, const QString& text);
  bool ExportHistory(const QString& fileName) const;
  // False with the reason when the file cannot be read or does not read as a history file, or storing fails;
  // nothing is stored then.
  bool ImportHistory(const QString& fileName, QString* why = nullptr);

  int PageCount() const { return pageCount_; }
  int CurrentPage() const { return currentPage_; }
  bool FirstEnabled() const { return firstEnabled_; }
  bool PrevEnabled() const { return prevEnabled_; }
  bool NextEnabled() const { return nextEnabled_; }
  bool LastEnabled() const { return lastEnabled_; }
  const TMessageItems& Items() const { return items_; }  // those of the page shown last
  TUserNo FriendID() const { return friendId_; }
  const QString& FriendName() const { return friendName_; }
  QString PictureFolder() const { return programFolder_ + QStringLiteral("picture/"); }

  // "第" + current + "/" + count + "页" (chat window pane) and "第" + current + "页/共" + count + "页" (history
  // window).
  QString PaneLabel() const;
  QString WindowLabel() const;

  // The fixed body start written before a page.
  static const QString kPagePrefix;

private:
  // found: search results from any conversation, each head with the date and the conversation it is from.
  QString RenderItems(const TMessageItems& items, std::size_t from, std::size_t to, bool found = false) const;
  QString MoveTo(int page);

  TUserNo own_;
  int pageSize_;
  QString programFolder_;
  QString ownNick_;
  TUserNo friendId_;
  QString friendName_;
  TMessageItems items_;
  int itemsPage_ = 0;  // the page items_ holds
  TSpan span_;         // the conversation as it stood when it was opened
  int pageCount_ = 0;
  int currentPage_ = 0;
  bool firstEnabled_ = false, prevEnabled_ = false, nextEnabled_ = false, lastEnabled_ = false;
};
