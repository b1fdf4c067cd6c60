// The history pager: one conversation of the local store cut into pages, rendered as HTML for a rich-text pane,
// searched, exported to a history file and imported from one.
//
// History file: GBK text, every line ended by CR LF.  Line 1 the friend's number, line 2 the friend's name, then
// three lines per message: time of day TAB author name TAB author number; the message text (TextBetweenTags of
// its chat HTML); an empty line.
#pragma once

#include "ChatIMData.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

struct THistoryFile {
  TUserNo FriendID;
  QString FriendName;
  TMessageItems Items;  // contents wrapped in the plain chat format
};

// The bytes of a history file for a conversation.
QByteArray WriteHistoryFile(TUserNo friendId, const QString& friendName, const TMessageItems& items);
// Reads a history file; an empty optional with the reason when the first line is not a number or an author
// number does not read (a trailing incomplete group of lines is ignored).
std::optional<THistoryFile> ReadHistoryFile(const QByteArray& bytes, QString* why = nullptr);

// Files larger than this are refused by ImportHistory.
inline constexpr qint64 kMaxHistoryFileBytes = 256ll * 1024 * 1024;

class THistory {
public:
  using TLoad = std::function<bool(TUserNo, TMessageItems&)>;
  using TImport = std::function<bool(TUserNo, const QString&, const TMessageItems&, const QString&, TUserNo)>;
  using TSearch = std::function<bool(TUserNo, const QString&, TMessageItems&)>;

  // programFolder ends with "/"; the emoticons are under its "picture/".
  THistory(TUserNo own, int pageSize, QString programFolder, QString ownNick);

  TLoad LoadConversation;
  TImport ImportMessages;
  TSearch SearchMessages;
  // Binds the three functions to a store (taking csHistory where the store does).
  void BindStore(TdatChatIM& store);

  bool OpenConversation(TUserNo friendId, const QString& friendName);
  QString ShowFirstPage();
  QString ShowPrevPage();
  QString ShowNextPage();
  QString ShowLastPage();
  QString RenderPage(int page) const;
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
  const TMessageItems& Items() const { return items_; }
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
  int pageCount_ = 0;
  int currentPage_ = 0;
  bool firstEnabled_ = false, prevEnabled_ = false, nextEnabled_ = false, lastEnabled_ = false;
};
