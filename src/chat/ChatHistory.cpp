/*
 * Reads and writes the history file format and pages a conversation for display. The file is GBK
 * text with CRLF line ends. It starts with a head holding the friend's number and name, then has
 * one group of three lines per message: time, name and author number separated by tabs, then the
 * text, then a blank line. THistoryFileReader pulls lines from a device in 64 KiB reads and parses
 * groups in batches; ReadHistoryFile and ImportHistory both use it. THistory reaches the store
 * only through function objects that BindStore fills. It measures a conversation on opening, loads
 * and caches one page at a time, renders pages and search results as HTML, and exports or imports
 * whole conversations piece by piece.
 */
#include "ChatHistory.h"

#include "uPackBuffer.h"
#include "zavChatHtml.h"
#include "zavCutText.h"
#include "zavDebug.h"

#include <QBuffer>
#include <QFile>
#include <QSaveFile>

const QString THistory::kPagePrefix =
    QStringLiteral("<BODY style=\"FONT-SIZE: 9pt; MARGIN: 2px; WORD-BREAK: break-all; FONT-FAMILY: 宋体\">");

// ---- the history file ------------------------------------------------------------------------------------------

namespace {

// A line break inside a name or a text would shift every later group of the file.
QString OneLine(QString s)
{
  s.replace(QLatin1Char('\r'), QLatin1Char(' '));
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return s;
}

// The line end of the file format, the same on every platform.
const QString kCrLf = QStringLiteral("\r\n");

}  // namespace

// The number goes on the first line and the name on the second, e.g. "10005\r\nNAME\r\n".
QByteArray HistoryFileHead(TUserNo friendId, const QString& friendName)
{
  return GbkFromText(QString::number(friendId.value) + kCrLf + OneLine(friendName) + kCrLf);
}

QByteArray HistoryFileItems(const TMessageItems& items)
{
  QString text;
  for (const TMessageItem& item : items) {
    // Tabs are removed from the name because the reader splits the head line at tabs. The number
    // comes last, so the reader takes it after the last tab.
    text += OneLine(item.TimeText) + QLatin1Char('\t') + OneLine(item.Name).remove(QLatin1Char('\t')) +
            QLatin1Char('\t') + QString::number(item.UserID.value) + kCrLf;
    // Only the text between tags is written, so formatting is dropped. The empty CRLF that follows
    // ends the group.
    text += OneLine(TextBetweenTags(item.Content)) + kCrLf + kCrLf;
  }
  return GbkFromText(text);
}

QByteArray WriteHistoryFile(TUserNo friendId, const QString& friendName, const TMessageItems& items)
{
  return HistoryFileHead(friendId, friendName) + HistoryFileItems(items);
}

std::optional<THistoryFile> ReadHistoryFile(const QByteArray& bytes, QString* why)
{
  // QBuffer needs a non-const QByteArray, hence the copy.
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  THistoryFileReader reader(buffer);
  if (!reader.ReadHead(why))
    return std::nullopt;
  THistoryFile file;
  file.FriendID = reader.FriendID();
  file.FriendName = reader.FriendName();
  // Reads batches of up to 1000 groups until a batch adds nothing, which is how the end of the
  // data shows.
  for (;;) {
    const std::size_t before = file.Items.size();
    if (!reader.ReadItems(file.Items, 1000, why))
      return std::nullopt;
    if (file.Items.size() == before)
      return file;
  }
}

bool THistoryFileReader::NextLine(QByteArray& line, bool& terminated)
{
  for (;;) {
    // Lines end only at CRLF; a lone LF stays inside the line.
    const qsizetype at = buffer_.indexOf("\r\n", used_);
    if (at >= 0) {
      line = buffer_.mid(used_, at - used_);
      used_ = at + 2;
      terminated = true;
      ++lineNo_;
      return true;
    }
    // At the end of the data, the rest is returned as an unterminated last line, which may be
    // empty.
    if (end_) {
      line = buffer_.mid(used_);
      used_ = buffer_.size();
      terminated = false;
      ++lineNo_;
      return true;
    }
    // Consumed bytes are dropped before reading more, so the buffer holds only the unread rest
    // plus one read.
    buffer_.remove(0, used_);
    used_ = 0;
    const QByteArray more = device_.read(64 * 1024);
    if (more.isEmpty()) {
      // An empty read while data is still available, or while a random-access device is not at its
      // end, counts as a read error rather than the end.
      if (device_.bytesAvailable() > 0 || (!device_.atEnd() && !device_.isSequential()))
        return false;  // a read error
      end_ = true;
    }
    buffer_ += more;
  }
}

bool THistoryFileReader::ReadHead(QString* why)
{
  const auto fail = [why](const QString& reason) {
    if (why)
      *why = reason;
    return false;
  };
  QByteArray first, second;
  bool terminated = false, ok = false;
  if (!NextLine(first, terminated))
    return fail(QStringLiteral("文件读取失败: ") + device_.errorString());
  if (!terminated)
    return fail(QStringLiteral("文件不完整"));
  // The number is trimmed, so spaces around it are allowed; anything else on the line fails.
  friendId_ = TUserNo(TextFromGbk(first).trimmed().toInt(&ok));
  if (!ok)
    return fail(QStringLiteral("第一行不是用户号码"));
  if (!NextLine(second, terminated))
    return fail(QStringLiteral("文件读取失败: ") + device_.errorString());
  friendName_ = TextFromGbk(second);
  // A name line without CRLF means the file ends after the head, and ReadItems then reads nothing.
  finished_ = !terminated;
  return true;
}

bool THistoryFileReader::ReadItems(TMessageItems& items, int most, QString* why)
{
  const auto fail = [why](const QString& reason) {
    if (why)
      *why = reason;
    return false;
  };
  QByteArray headBytes, textBytes, blank;
  bool terminated = false, ok = false;
  // At most `most` groups per call. finished_ carries over between calls, so no later call reads
  // past the end.
  for (int n = 0; n < most && !finished_; ++n) {
    // A group counts when its head and text lines are both ended; its third line may be the file's last piece.
    if (!NextLine(headBytes, terminated))
      return fail(QStringLiteral("文件读取失败: ") + device_.errorString());
    if (!terminated) {
      finished_ = true;
      break;
    }
    // Keeps the head line's number for error messages before the text line advances lineNo_.
    const qsizetype headNo = lineNo_;
    if (!NextLine(textBytes, terminated))
      return fail(QStringLiteral("文件读取失败: ") + device_.errorString());
    if (!terminated) {
      finished_ = true;
      break;
    }
    const QString head = TextFromGbk(headBytes);
    const qsizetype tab1 = head.indexOf(QLatin1Char('\t'));
    const qsizetype tab2 = tab1 < 0 ? -1 : head.indexOf(QLatin1Char('\t'), tab1 + 1);
    // The name lies between the first two tabs, and the number is read after the last tab. So
    // "12:00\tNAME\tx\t10005" still gives NAME and 10005.
    const qsizetype last = head.lastIndexOf(QLatin1Char('\t'));
    if (tab1 < 0 || tab2 < 0)
      return fail(QStringLiteral("第%1行格式不对").arg(headNo));
    TMessageItem item;
    // The time and name are cut to 20 and 30 characters as they are read.
    item.TimeText = CutText(head.left(tab1), 20);
    item.Name = CutText(head.mid(tab1 + 1, tab2 - tab1 - 1), 30);
    item.UserID = TUserNo(head.mid(last + 1).trimmed().toInt(&ok));
    if (!ok)
      return fail(QStringLiteral("第%1行的用户号码不对").arg(headNo));
    // The text line is wrapped back into the plain chat format.
    item.Content = kPlainChatFormat.arg(TextFromGbk(textBytes));
    items.push_back(std::move(item));
    if (!NextLine(blank, terminated))
      return fail(QStringLiteral("文件读取失败: ") + device_.errorString());
    // The group already counts; a blank line without CRLF only marks the file as finished.
    finished_ = !terminated;
  }
  return true;
}

// ---- THistory --------------------------------------------------------------------------------------------------

THistory::THistory(TUserNo own, int pageSize, QString programFolder, QString ownNick)
    : own_(own),
      pageSize_(std::max(1, pageSize)),
      programFolder_(std::move(programFolder)),
      ownNick_(std::move(ownNick))
{}

// The lambdas hold a raw pointer to the store, so the store must outlive this THistory or be bound
// again.
void THistory::BindStore(TdatChatIM& store)
{
  TdatChatIM* s = &store;
  MeasureConversation = [s](TUserNo user) { return s->MeasureConversation(user); };
  LoadConversationPage = [s](TUserNo user, const TSpan& span, int64_t first, int64_t count, TMessageItems& items) {
    return s->LoadConversationPage(user, span, first, count, items);
  };
  ImportMessages = [s](TUserNo a, const QString& aName, const TdatChatIM::TItemSource& next, const QString& bName,
                       TUserNo b) { return s->ImportMessages(a, aName, next, bName, b); };
  SearchMessages = [s](TUserNo user, const QString& text, TMessageItems& items) {
    return s->SearchMessages(user, text, items);
  };
}

// Resets the page cache and the navigation state. If the measure fails or is not bound, the span
// stays empty with no pages, and the method still returns true.
bool THistory::OpenConversation(TUserNo friendId, const QString& friendName)
{
  items_.clear();
  itemsPage_ = 0;
  span_ = {};
  pageCount_ = 0;
  currentPage_ = 0;
  firstEnabled_ = prevEnabled_ = nextEnabled_ = lastEnabled_ = false;
  friendId_ = friendId;
  friendName_ = friendName;
  if (MeasureConversation) {
    if (const std::optional<TSpan> span = MeasureConversation(friendId))
      span_ = *span;
    else
      DebugError(QStringLiteral("THistory.OpenConversation: the conversation could not be read"));
  }
  // Rounds up: 25 rows with pageSize_ 10 give 3 pages, and 0 rows give 0 pages.
  pageCount_ = static_cast<int>((span_.Rows + pageSize_ - 1) / pageSize_);
  return true;
}

QString THistory::MoveTo(int page)
{
  currentPage_ = page;
  // Page 1 turns off first and previous, and the last page turns off next and last; with a single
  // page all four are off.
  firstEnabled_ = prevEnabled_ = currentPage_ != 1;
  nextEnabled_ = lastEnabled_ = currentPage_ != pageCount_;
  // RenderPage returns an empty string for a page outside 1..pageCount_.
  return RenderPage(currentPage_);
}

QString THistory::ShowFirstPage()
{
  return pageCount_ == 0 ? QString() : MoveTo(1);
}

QString THistory::ShowLastPage()
{
  return pageCount_ == 0 ? QString() : MoveTo(pageCount_);
}

QString THistory::ShowPrevPage()
{
  return MoveTo(currentPage_ - 1);
}

QString THistory::ShowNextPage()
{
  return MoveTo(currentPage_ + 1);
}

QString THistory::RenderItems(const TMessageItems& items, std::size_t from, std::size_t to, bool found) const
{
  QString html;
  const QString pictures = PictureFolder();
  for (std::size_t i = from; i < to && i < items.size(); ++i) {
    const TMessageItem& item = items[i];
    // Own messages are shown in green and those of others in blue.
    html += item.UserID == own_ ? QStringLiteral("<FONT color=green>") : QStringLiteral("<FONT color=blue>");
    // A page is one conversation; a search gathers lines of many days and conversations.
    const QString when =
        found && item.Time.isValid() ? item.Time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : item.TimeText;
    html += EscapeHtmlText(item.Name) + QStringLiteral("&nbsp;&nbsp;&nbsp;") + EscapeHtmlText(when);
    // Search results name the conversation each line came from when the item carries a peer.
    if (found && item.Peer.value != 0)
      html += QStringLiteral("&nbsp;&nbsp;&nbsp;") +
              EscapeHtmlText(QStringLiteral("[与 %1(%2) 的聊天]").arg(item.PeerName).arg(item.Peer.value));
    html += QStringLiteral("</FONT><BR>&nbsp;&nbsp;") + ChatHtmlForView(item.Content, true, pictures) +
            QStringLiteral("<br><br>");
  }
  return html;
}

QString THistory::RenderPage(int page)
{
  if (page < 1 || page > pageCount_)
    return {};
  // Only one page is cached. Rendering the same page again reuses items_, while another page is
  // loaded from the store.
  if (itemsPage_ != page) {
    items_.clear();
    itemsPage_ = 0;
    if (LoadConversationPage &&
        !LoadConversationPage(friendId_, span_, int64_t(page - 1) * pageSize_, pageSize_, items_)) {
      DebugError(QStringLiteral("THistory.RenderPage: the page could not be read"));
      items_.clear();
      return {};
    }
    itemsPage_ = page;
  }
  return RenderItems(items_, 0, items_.size());
}

QString THistory::SearchHistory(TUserNo friendId, const QString& text)
{
  TMessageItems found;
  // A failed search is logged, and whatever was found, possibly nothing, is still rendered.
  if (SearchMessages && !SearchMessages(friendId, text, found))
    DebugError(QStringLiteral("THistory.SearchHistory: the search failed"));
  return RenderItems(found, 0, found.size(), true);
}

bool THistory::ExportHistory(const QString& fileName) const
{
  // QSaveFile writes to a temporary file and replaces fileName only on commit, so any early return
  // leaves an existing file as it was.
  QSaveFile file(fileName);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  // The conversation goes out a piece at a time, as far as it went when it was opened.
  constexpr int64_t kPiece = 1000;
  const auto put = [&file](const QByteArray& bytes) { return file.write(bytes) == bytes.size(); };
  if (!put(HistoryFileHead(friendId_, friendName_)))
    return false;
  TMessageItems items;
  // Loads in pieces of 1000 rows within the span measured when the conversation was opened; 2500
  // rows load as 1000, 1000 and 500.
  for (int64_t first = 0; first < span_.Rows; first += kPiece) {
    items.clear();
    if (!LoadConversationPage ||
        !LoadConversationPage(friendId_, span_, first, std::min(kPiece, span_.Rows - first), items) ||
        !put(HistoryFileItems(items)))
      return false;
  }
  return file.commit();
}

bool THistory::ImportHistory(const QString& fileName, QString* why)
{
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    if (why)
      *why = QStringLiteral("文件无法打开: ") + file.errorString();
    return false;
  }
  // The size is checked against kMaxHistoryFileBytes before anything is read.
  if (file.size() > kMaxHistoryFileBytes) {
    if (why)
      *why = QStringLiteral("文件太大");
    return false;
  }
  // The file is read and stored a piece at a time, in one transaction: a group that does not read stores nothing.
  THistoryFileReader reader(file);
  if (!reader.ReadHead(why))
    return false;
  bool unread = false;
  // The store calls this for each next batch. unread records that the failure was in the file,
  // whose reason is already in why, so the reason is not overwritten below.
  const auto next = [&](TMessageItems& items) {
    unread = !reader.ReadItems(items, 1000, why);
    return !unread;
  };
  // A missing import function is reported the same way as a store that could not save.
  if (!ImportMessages || !ImportMessages(reader.FriendID(), reader.FriendName(), next, ownNick_, own_)) {
    if (why && !unread)
      *why = QStringLiteral("聊天记录无法保存");
    return false;
  }
  return true;
}

QString THistory::PaneLabel() const
{
  return QStringLiteral("第%1/%2页").arg(currentPage_).arg(pageCount_);
}

QString THistory::WindowLabel() const
{
  return QStringLiteral("第%1页/共%2页").arg(currentPage_).arg(pageCount_);
}
