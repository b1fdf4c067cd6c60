/*
 * Builds the remote-desktop viewer window, which shows the friend's pictures in a TVideoDisp
 * inside a scroll area. Pictures arrive through ShowPicture. Closing the window tells the owning
 * chat window through WmReostClosed, and then the widget is deleted.
 */
#include "ReostFormUnit.h"

#include "VideoDisp.h"
#include "zavWindowMessageDefs.h"

#include <QCloseEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

TReostForm::TReostForm(TUserNo peer, QWidget* owner) : QWidget(owner, Qt::Window), peer_(peer), owner_(owner)
{
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("ReostForm"));
  setWindowTitle(QStringLiteral("远程协助"));
  resize(256, 249);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("pnlDisplay"));
  // The display keeps the picture's own size instead of following the viewport, so a picture
  // larger than the window is reached with the scroll bars.
  scroll_->setWidgetResizable(false);
  display_ = new TVideoDisp;
  display_->setObjectName(QStringLiteral("VideoDisp"));
  display_->StreamRate = 40000;
  scroll_->setWidget(display_);
  layout->addWidget(scroll_);
  redraw_ = new QTimer(this);
  connect(redraw_, &QTimer::timeout, display_, qOverload<>(&QWidget::update));
  redraw_->start(500);
}

void TReostForm::SetFormat(QSize size)
{
  display_->SetFormat(size);
  display_->resize(size);
}

void TReostForm::ShowPicture(const QByteArray& bgr, QSize size)
{
  // The display is reformatted only when the size changes, so a stream of equal-sized pictures
  // does not resize it each time.
  if (size != display_->Format()) {
    SetFormat(size);
  }
  display_->Draw(bgr, false);
}

void TReostForm::SetSpeedCaption(const QString& caption)
{
  setWindowTitle(caption);
}

void TReostForm::closeEvent(QCloseEvent* event)
{
  // The redraw timer stops first, so it no longer repaints the display once the window is closing.
  redraw_->stop();
  WmReostClosed::Post(owner_.data());
  QWidget::closeEvent(event);
}
