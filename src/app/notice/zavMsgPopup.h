// System notices shown as small pop-ups at the bottom right of the desktop.
//
// Each pop-up is a top-most tool window "系统消息" with the notice text; addresses in the text are links that open
// in the desktop's browser (http and https only).  Pop-ups stack upwards above the task bar: a new one stands one
// height above the bottom of the work area for every pop-up on the screen, itself included.  Each closes itself
// after ten seconds.
#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QTextBrowser;
class QTimer;

// Where a pop-up of the given size stands when it is the count-th on the screen (count >= 1, itself included):
// right edge on the work area's right edge, top at the work area's bottom, moved up by its height count times.
QPoint PopupPosition(const QRect& workArea, QSize size, int count);

// The notice text as rich text: the text escaped, line breaks kept, http and https addresses (and bare "www."
// addresses, taken as http) turned into links.  Nothing else of the text can make markup.
QString PopupHtml(const QString& text);

class TfrmMsgPopup : public QWidget {
  Q_OBJECT

public:
  static constexpr int kLifeMs = 10000;
  static constexpr QSize kClientSize{254, 123};

  explicit TfrmMsgPopup(const QString& text, QWidget* owner = nullptr);
  ~TfrmMsgPopup() override;

  QString Text() const { return text_; }
  QTimer* CloseTimer() const { return closeTimer_; }

  // The pop-ups on the screen now, oldest first.
  static QList<TfrmMsgPopup*> Open();

private:
  QString text_;
  QTextBrowser* view_ = nullptr;
  QTimer* closeTimer_ = nullptr;
};

// Shows a pop-up with the text, placed above those already on the screen; the pop-up frees itself on close.
TfrmMsgPopup* ShowSystemPopup(const QString& text, QWidget* owner = nullptr);
