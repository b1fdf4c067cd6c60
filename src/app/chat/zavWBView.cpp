/*
 * Keeps the conversation as a list of HTML entries and shows it in a read-only browser. New
 * entries are appended straight into the document, while ReplaceHtml rebuilds the whole page from
 * the list through Render. Clicked links never navigate: ParseLinkCommand turns a matching address
 * into a prefix and identifier that are emitted as linkCommand. Images come only from the picture
 * folders through loadResource, and Animate keeps one QMovie per file so that multi-frame
 * emoticons keep playing.
 */
#include "zavWBView.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QMovie>
#include <QScrollBar>
#include <QTextCursor>

const QStringList& LinkCommandPrefixes()
{
  // Matching stops at the first prefix that fits, ignoring letter case, so the order of this list
  // decides which prefix is reported.
  static const QStringList prefixes = {
      QStringLiteral("VHCancel"),  QStringLiteral("VHAccept"), QStringLiteral("VHdecline"), QStringLiteral("VHStop"),
      QStringLiteral("TFCancel"),  QStringLiteral("TFAccept"), QStringLiteral("TFdecline"), QStringLiteral("TFStop"),
      QStringLiteral("TFileSav"),  QStringLiteral("File://"),  QStringLiteral("RHCancel"),  QStringLiteral("RHAccept"),
      QStringLiteral("RHdecline"), QStringLiteral("RHStop"),   QStringLiteral("AHCancel"),  QStringLiteral("AHAccept"),
      QStringLiteral("AHdecline"), QStringLiteral("AHStop")};
  return prefixes;
}

TLinkCommand ParseLinkCommand(const QString& address)
{
  QString a = address;
  // "about:blank" is removed before "about:"; in the other order, removing "about:" would leave a
  // stray "blank" in front of the command.
  a.remove(QStringLiteral("about:blank"), Qt::CaseInsensitive);
  a.remove(QStringLiteral("about:"), Qt::CaseInsensitive);
  a = a.trimmed();
  for (const QString& prefix : LinkCommandPrefixes()) {
    if (a.startsWith(prefix, Qt::CaseInsensitive)) {
      // The identifier is whatever follows the first underscore, so "VHAccept_12_3" gives the id
      // "12_3"; with no underscore the id is empty but the prefix is still reported.
      const qsizetype underscore = a.indexOf(QLatin1Char('_'));
      return {prefix, underscore >= 0 ? a.mid(underscore + 1) : QString()};
    }
  }
  return {};
}

TzavWBView::TzavWBView(QWidget* parent) : QTextBrowser(parent)
{
  setObjectName(QStringLiteral("zavWBView"));
  // With both link options off, a click only raises anchorClicked, and the handler below decides
  // what it means.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    const TLinkCommand command = ParseLinkCommand(url.toString());
    if (!command.Prefix.isEmpty())
      emit linkCommand(command.Prefix, command.Id);
  });
}

void TzavWBView::InitPage(TUserNo ownUserId, const QString& backgroundUrl, bool, const QString& pictureFolder)
{
  own_ = ownUserId;
  background_ = backgroundUrl;
  pictureFolder_ = pictureFolder;
  document()->setDefaultStyleSheet(
      QStringLiteral("body{font-family:'宋体'; font-size:10pt; color:#000000;} a{color:#66CCFF;} .blue{color:#0000FF;} "
                     ".bluel{color:#66CCFF;} .pink{color:#FFCC66;} .red{color:#FF0000;} .green{color:#008000;}"));
  document()->setDocumentMargin(4);
  entries_.clear();
  Render();
}

QString TzavWBView::ExpandEmotions(const QString& html, bool allowEmotion3D) const
{
  return ::ExpandEmotions(html, allowEmotion3D, pictureFolder_);
}

void TzavWBView::AddChat(TUserNo, const QString& nickName, bool allowEmotion3D, bool isSelf, const QString& html,
                         const QDateTime& time)
{
  const QString head = QStringLiteral("<font style=\"font-size:9pt\" color=\"%1\">%2 %3</font><br>")
                           .arg(isSelf ? QStringLiteral("green") : QStringLiteral("blue"), EscapeHtmlText(nickName),
                                time.toString(QStringLiteral("HH:mm:ss")));
  // The nickname is escaped here, while the message body goes through ChatHtmlForView, which also
  // expands emoticons from the picture folder.
  AddHtml(head + QStringLiteral("&nbsp;") + ChatHtmlForView(html, allowEmotion3D, pictureFolder_) +
          QStringLiteral("<br>"));
}

void TzavWBView::AddTip(int kind, const QString& text)
{
  const QString t = EscapeHtmlText(text);
  switch (kind) {
  case 1: AddHtml(QStringLiteral("<font color=red>") + t + QStringLiteral("</font><br>")); break;
  case 2: AddHtml(t + QStringLiteral("<br>")); break;
  default: AddHtml(QStringLiteral("<font color=blue>") + t + QStringLiteral("</font><br>")); break;
  }
}

void TzavWBView::AddHtml(const QString& html, const QString& id)
{
  // The entry is stored as well as shown, so a later Render or ReplaceHtml can rebuild the page
  // with it.
  entries_.push_back({id, html});
  AppendRendered(html);
}

bool TzavWBView::ReplaceHtml(const QString& id, const QString& html)
{
  bool found = false;
  for (TEntry& e : entries_) {
    // An empty id never matches, so fragments added without an id cannot be replaced. Every entry
    // sharing the id is rewritten.
    if (!id.isEmpty() && e.Id == id) {
      e.Html = html;
      found = true;
    }
  }
  if (found)
    Render();
  return found;
}

void TzavWBView::AllowPictures(const QString& folder)
{
  if (!folder.isEmpty() && !pictureFolders_.contains(folder))
    pictureFolders_ << folder;
}

void TzavWBView::AppendRendered(const QString& html)
{
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertHtml(html);
  if (EnableScroll)
    ScrollToBottom();
}

void TzavWBView::Render()
{
  QString page;
  for (const TEntry& e : entries_)
    page += e.Html;
  // setHtml resets scrolling. The old position is put back only when automatic scrolling to the
  // bottom is off.
  const int keep = verticalScrollBar()->value();
  setHtml(page);
  if (EnableScroll)
    ScrollToBottom();
  else
    verticalScrollBar()->setValue(keep);
}

void TzavWBView::ScrollToBottom()
{
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QVariant TzavWBView::loadResource(int type, const QUrl& name)
{
  // Only local emoticon pictures under the picture folder are loaded; everything else stays empty.
  if (type == QTextDocument::ImageResource) {
    // A local-file URL is turned into a path; any other URL is compared as its plain string.
    const QString file = name.isLocalFile() ? name.toLocalFile() : name.toString();
    if (!pictureFolder_.isEmpty() && file.startsWith(pictureFolder_) && !file.contains(QStringLiteral("..")) &&
        QFile::exists(file)) {
      // The first request for a file creates its movie, and the frame shown right now is returned.
      Animate(file);
      if (QMovie* movie = movies_.value(file))
        return movie->currentPixmap();
    }
    // Pictures of this client's own notices (notice icons, screenshots), still.
    for (const QString& folder : std::as_const(pictureFolders_))
      if (file.startsWith(folder) && !file.contains(QStringLiteral("..")) && QFile::exists(file))
        return QImage(file);
    return {};
  }
  return {};
}

void TzavWBView::Animate(const QString& file)
{
  // One movie per file, owned by the view, so an emoticon used many times shares a single
  // animation.
  if (movies_.contains(file))
    return;
  auto* movie = new QMovie(file, QByteArray(), this);
  movies_.insert(file, movie);
  // Moving to frame 0 makes currentPixmap valid for loadResource even when the movie is never
  // started.
  movie->jumpToFrame(0);
  if (movie->frameCount() > 1) {
    connect(movie, &QMovie::frameChanged, this, [this, movie, file] {
      // Each new frame replaces the cached image resource under the file's URL, and the viewport
      // is repainted to show it.
      document()->addResource(QTextDocument::ImageResource, QUrl(file), movie->currentPixmap());
      viewport()->update();
    });
    movie->start();
  }
}

void TzavWBView::contextMenuEvent(QContextMenuEvent* event)
{
  QMenu menu(this);
  menu.addAction(QStringLiteral("全选(Ctrl+A)"), this, &QTextBrowser::selectAll);
  // Copy is enabled only while text is selected; select-all is always available.
  menu.addAction(QStringLiteral("复制(Ctrl+C)"), this, &QTextBrowser::copy)->setEnabled(textCursor().hasSelection());
  menu.exec(event->globalPos());
}
