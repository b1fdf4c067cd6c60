// The message viewer: a rich-text browser that keeps the conversation as a list of entries (messages, notices
// with an identifier, HTML fragments) and renders them.  A notice can be found and rewritten by its identifier;
// emoticons play animated; links never navigate: a link command ("VHAccept_...", "TFCancel_...") is handed to the
// hosting window, anything else is ignored.  Peer text reaches it only through ChatHtmlForView.
#pragma once

#include "zavChatHtml.h"

#include <QDateTime>
#include <QHash>
#include <QTextBrowser>

#include <vector>

class QMovie;

// The prefixes of link commands, in the order they are matched.
const QStringList& LinkCommandPrefixes();
// The address normalised ("about:blank" and "about:" removed, blanks trimmed); the prefix it starts with (letter
// case ignored) and the identifier after the first underscore, or an empty prefix.
struct TLinkCommand {
  QString Prefix;
  QString Id;
};
TLinkCommand ParseLinkCommand(const QString& address);

class TzavWBView : public QTextBrowser, public THtmlSink {
  Q_OBJECT

public:
  explicit TzavWBView(QWidget* parent = nullptr);

  bool EnableScroll = true;

  void InitPage(TUserNo ownUserId, const QString& backgroundUrl, bool cancelNavigation, const QString& pictureFolder);
  void AddChat(TUserNo senderId, const QString& nickName, bool allowEmotion3D, bool isSelf, const QString& html,
               const QDateTime& time);
  // kind 1 red, 2 plain, anything else blue; the text is plain and is escaped.
  void AddTip(int kind, const QString& text);
  // A fragment this client made (notices with link commands); id names it for ReplaceHtml.
  void AddHtml(const QString& html, const QString& id = {});
  bool ReplaceHtml(const QString& id, const QString& html);
  void ScrollToBottom();
  void AppendFragment(const QString& html) override { AddHtml(html); }
  // Pictures under the folder (ending with "/") may be shown too: the pictures of this client's notices.
  void AllowPictures(const QString& folder);
  QString ExpandEmotions(const QString& html, bool allowEmotion3D) const;

  int EntryCount() const { return static_cast<int>(entries_.size()); }
  const QString& PictureFolder() const { return pictureFolder_; }

signals:
  void linkCommand(const QString& prefix, const QString& id);

protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  QVariant loadResource(int type, const QUrl& name) override;

private:
  struct TEntry {
    QString Id;
    QString Html;
  };
  void Render();
  void AppendRendered(const QString& html);
  void Animate(const QString& file);

  std::vector<TEntry> entries_;
  TUserNo own_;
  QString pictureFolder_;
  QStringList pictureFolders_;
  QString background_;
  QHash<QString, QMovie*> movies_;
};
