#include "ChatHistory.h"

#include "uPackBuffer.h"
#include "zavChatHtml.h"
#include "zavCutText.h"
#include "zavDebug.h"

#include <QFile>
#include <QSaveFile>

const QString THistory::kPagePrefix =
    QStringLiteral("<BODY style=\"FONT-SIZE: 9pt; MARGIN: 2px; WORD-BREAK: break-all; FONT-FAMILY: 宋体\">");

// ---- the history file ------------------------------------------------------------------------------------------

QByteArray WriteHistoryFile(TUserNo friendId, const QString& friendName, const TMessageItems& items)
{
  QString text;
  const QString crlf = QStringLiteral("\r\n");
  // A line break inside a name or a text would shift every later group of the file.
  const auto oneLine = [](QString s) {
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
  };
  text += QString::number(friendId.value) + crlf + oneLine(friendName) + crlf;
  for (const TMessageItem& item : items) {
    text += oneLine(item.TimeText) + QLatin1Char('\t') + oneLine(item.Name).remove(QLatin1Char('\t')) +
            QLatin1Char('\t') + QString::number(item.UserID.value) + crlf;
    text += oneLine(TextBetweenTags(item.Content)) + crlf + crlf;
  }
  return GbkFromText(text);
}

std::optional<THistoryFile> ReadHistoryFile(const QByteArray& bytes, QString* why)
{
  const auto fail = [why](const QString& reason) -> std::optional<THistoryFile> {
    if (why)
      *why = reason;
    return std::nullopt;
  };
  QStringList lines = TextFromGbk(bytes).split(QStringLiteral("\r\n"));
  if (lines.size() < 2)
    return fail(QStringLiteral("文件不完整"));
  bool ok = false;
  THistoryFile file;
  file.FriendID = TUserNo(lines.at(0).trimmed().toInt(&ok));
  if (!ok)
    return fail(QStringLiteral("第一行不是用户号码"));
  file.FriendName = lines.at(1);
  for (qsizetype i = 2; i + 2 < lines.size(); i += 3) {
    const QString& head = lines.at(i);
    const qsizetype tab1 = head.indexOf(QLatin1Char('\t'));
    const qsizetype tab2 = tab1 < 0 ? -1 : head.indexOf(QLatin1Char('\t'), tab1 + 1);
    const qsizetype last = head.lastIndexOf(QLatin1Char('\t'));
    if (tab1 < 0 || tab2 < 0)
      return fail(QStringLiteral("第%1行格式不对").arg(i + 1));
    TMessageItem item;
    item.TimeText = CutText(head.left(tab1), 20);
    item.Name = CutText(head.mid(tab1 + 1, tab2 - tab1 - 1), 30);
    item.UserID = TUserNo(head.mid(last + 1).trimmed().toInt(&ok));
    if (!ok)
      return fail(QStringLiteral("第%1行的用户号码不对").arg(i + 1));
    item.Content = kPlainChatFormat.arg(lines.at(i + 1));
    file.Items.push_back(std::move(item));
  }
  return file;
}

// ---- THistory --------------------------------------------------------------------------------------------------

THistory::THistory(TUserNo own, int pageSize, QString programFolder, QString ownNick)
    : own_(own),
      pageSize_(std::max(1, pageSize)),
      programFolder_(std::move(programFolder)),
      ownNick_(std::move(ownNick))
{}

void THistory::BindStore(TdatChatIM& store)
{
  TdatChatIM* s = &store;
  LoadConversation = [s](TUserNo user, TMessageItems& items) { return s->LoadConversation(user, items); };
  ImportMessages = [s](TUserNo a, const QString& aName, const TMessageItems& items, const QString& bName, TUserNo b) {
    return s->ImportMessages(a, aName, items, bName, b);
  };
  SearchMessages = [s](TUserNo user, const QString& text, TMessageItems& items) {
    return s->SearchMessages(user, text, items);
  };
}

bool THistory::OpenConversation(TUserNo friendId, const QString& friendName)
{
  items_.clear();
  pageCount_ = 0;
  currentPage_ = 0;
  firstEnabled_ = prevEnabled_ = nextEnabled_ = lastEnabled_ = false;
  friendId_ = friendId;
  friendName_ = friendName;
  if (LoadConversation && !LoadConversation(friendId, items_))
    DebugError(QStringLiteral("THistory.OpenConversation: the conversation could not be read"));
  pageCount_ =
      static_cast<int>((items_.size() + static_cast<std::size_t>(pageSize_) - 1) / static_cast<std::size_t>(pageSize_));
  return true;
}

QString THistory::MoveTo(int page)
{
  currentPage_ = page;
  firstEnabled_ = prevEnabled_ = currentPage_ != 1;
  nextEnabled_ = lastEnabled_ = currentPage_ != pageCount_;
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
    html += item.UserID == own_ ? QStringLiteral("<FONT color=green>") : QStringLiteral("<FONT color=blue>");
    // A page is one conversation; a search gathers lines of many days and conversations.
    const QString when =
        found && item.Time.isValid() ? item.Time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : item.TimeText;
    html += EscapeHtmlText(item.Name) + QStringLiteral("&nbsp;&nbsp;&nbsp;") + EscapeHtmlText(when);
    if (found && item.Peer.value != 0)
      html += QStringLiteral("&nbsp;&nbsp;&nbsp;") +
              EscapeHtmlText(QStringLiteral("[与 %1(%2) 的聊天]").arg(item.PeerName).arg(item.Peer.value));
    html += QStringLiteral("</FONT><BR>&nbsp;&nbsp;") + ChatHtmlForView(item.Content, true, pictures) +
            QStringLiteral("<br><br>");
  }
  return html;
}

QString THistory::RenderPage(int page) const
{
  if (page < 1 || page > pageCount_)
    return {};
  const std::size_t size = static_cast<std::size_t>(pageSize_);
  const std::size_t from = static_cast<std::size_t>(page - 1) * size;
  return RenderItems(items_, from, std::min(from + size, items_.size()));
}

QString THistory::SearchHistory(TUserNo friendId, const QString& text)
{
  TMessageItems found;
  if (SearchMessages && !SearchMessages(friendId, text, found))
    DebugError(QStringLiteral("THistory.SearchHistory: the search failed"));
  return RenderItems(found, 0, found.size(), true);
}

bool THistory::ExportHistory(const QString& fileName) const
{
  QSaveFile file(fileName);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  file.write(WriteHistoryFile(friendId_, friendName_, items_));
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
  if (file.size() > kMaxHistoryFileBytes) {
    if (why)
      *why = QStringLiteral("文件太大");
    return false;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    if (why)
      *why = QStringLiteral("文件读取失败: ") + file.errorString();
    return false;
  }
  const std::optional<THistoryFile> read = ReadHistoryFile(bytes, why);
  if (!read)
    return false;
  if (!ImportMessages || !ImportMessages(read->FriendID, read->FriendName, read->Items, ownNick_, own_)) {
    if (why)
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
