// Magic emoticons without windows: sending one to a friend or to the members of a multi-person chat, the answers
// and arrivals the server sends, the texts the chat windows show for them, and the two address rules (a pick on
// the picker page, and the movie of a number under the configured base address).
//
// TMagicEmotions lives on the main thread; windows follow it through its signals.  The server checks the price and
// answers with a result code; nothing is shown before that answer.
#pragma once

#include "PackManage.h"
#include "uPackMessages.h"
#include "uUserManage_IM.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class TMagicEmotions : public QObject {
  Q_OBJECT

public:
  using TSend = std::function<void(const QByteArray& packet)>;

  explicit TMagicEmotions(const TUserRec& own, QObject* parent = nullptr);

  void SetSend(TSend send) { send_ = std::move(send); }
  void RegisterHandlers(TPackManage& manage);

  // CmdMagicEmotion to a friend; false (nothing sent) when not signed in.
  bool Send(TUserNo to, const QString& toName, qint32 number);
  // One CmdMultiMagicEmotion per member (the own number is skipped); how many were sent.
  int SendMulti(const QString& chatId, const QList<std::pair<TUserNo, QString>>& members, qint32 number);

  // --- handlers (main thread, through the dispatcher) ----------------------------------------------------------
  void DoCmdMagicEmotion(const QByteArray& packet);
  void DoAnsMagicEmotion(const QByteArray& packet);
  void DoMultiMagicEmotionResult(const QByteArray& packet);
  void DoCmdMultiMagicEmotionArrive(const QByteArray& packet);

  // The text a window shows for a result: the four of the server and one for any other code.
  static QString ResultText(qint32 result, const QString& name);
  // The text a window shows for one received from a friend, and from a member of a multi-person chat.
  static QString ReceivedText(const QString& nickName, const QString& name);
  static QString MultiReceivedText(const QString& nickName, const QString& name);
  // The number a link of the picker page picks: the text after its first seven characters up to the first "|";
  // nullopt when the address has no "|" (an ordinary link) or the text is not a number.
  static std::optional<qint32> PickedNumber(const QString& address);
  // Whether the address of a link is a pick at all (it has a "|").
  static bool IsPick(const QString& address) { return address.contains(QLatin1Char('|')); }
  // The movie of a number under the base address: base + "%.4d" + ".swf".
  static QString MovieAddress(const QString& base, qint32 number);

signals:
  // The answer to a sending to a friend (the receiver selects the window).
  void resultArrived(qint32 receiver, qint32 result, const QString& text);
  // A friend sent one: play it, and tell the open window.
  void magicArrived(qint32 sender, const QString& nickName, qint32 number, const QString& name);
  // The answer to one sending in a multi-person chat, and one that arrived there.
  void multiResultArrived(const QString& chatId, qint32 result, const QString& text);
  void multiMagicArrived(const QString& chatId, const QString& nickName, qint32 number, const QString& name);

private:
  TCmdMagicEmotion Command(TUserNo to, const QString& toName, qint32 number) const;

  const TUserRec& own_;
  TSend send_;
};
