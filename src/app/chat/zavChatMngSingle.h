// The chat input panel: a strip of five tool buttons above the editor, bound to one viewer.  It turns what the
// user typed into chat HTML, shows the own message in the viewer and hands it to the hosting window.
#pragma once

#include "zavChatHtml.h"

#include <QWidget>

#include <functional>

class QToolButton;
class TzavWBEdit;
class TzavWBView;

class TzavChatMngSingle : public QWidget {
  Q_OBJECT

public:
  explicit TzavChatMngSingle(QWidget* parent = nullptr);

  TUserNo UserID;
  QString NickName;
  QString PathRes;
  QString URLBackGrnd;
  TzavWBView* zavWBView = nullptr;
  // Whether the own 3D emoticons of a message may be shown (false when unset).
  std::function<bool(TUserNo user, qint32 totalPrice)> OnValidatePrice;

  // hiddenButtons: the numbers n of "ToolBtn" + n to hide.  pictureFolder ends with "/".
  void InitChat(TUserNo userId, const QString& nickName, const QList<int>& hiddenButtons,
                const std::vector<TEmotion3DEntry>& prices, const std::vector<TEmotionEntry>& emotions,
                const QString& urlBackGrnd, const QString& pathRes, const QString& pictureFolder);
  // The Send-button path: false when the editor holds nothing to send.
  bool GetSendHtml(QString* html, qint32* totalPrice);
  void AddChat(TUserNo senderId, const QString& nickName, bool allowEmotion3D, bool isSelf, const QString& html,
               const QDateTime& time);
  void AddTip(int kind, const QString& text);
  TzavWBEdit* Editor() const { return editor_; }
  QToolButton* ToolButton(int n) const;

signals:
  // A message composed with Enter, already shown.
  void sendChat(qint32 userId, const QString& nickName, const QString& html, bool allowEmotion3D, qint32 totalPrice);
  void selectFlash();
  void copyScreen();

private:
  void OnEnterChat(const QString& chatInfo, qint32 totalPrice);

  TzavWBEdit* editor_ = nullptr;
  QList<QToolButton*> buttons_;
};
