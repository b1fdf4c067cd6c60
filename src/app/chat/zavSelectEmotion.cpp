/*
 * A paged popup grid of emoticons. The constructor fixes cell size, rows, columns and icon size
 * from is3D and loads each icon's first frame into Small. It also reserves space above the button
 * bar for a grid that paintEvent draws itself rather than building child widgets. Mouse moves map
 * a point to a global icon index through IndexAt, and HoverIndex frames that cell and shows an
 * animated preview at the top of the grid. A press on an icon stores EmotionID, closes the popup
 * and emits picked. SetPage changes the page and resets hover and preview, and the popup closes
 * when it loses activation.
 */
#include "zavSelectEmotion.h"
#include "zavWindowPlace.h"

#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
const QColor kGridColor(210, 210, 210);
const QColor kFrameColor(0, 128, 255);
}  // namespace

TfrmSelectEmotion::TfrmSelectEmotion(bool is3D, std::vector<TIcon> icons, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint), is3D_(is3D), icons_(std::move(icons))
{
  setObjectName(is3D ? QStringLiteral("frmSelectEmotion3D") : QStringLiteral("frmSelectEmotion"));
  setWindowTitle(is3D ? QStringLiteral("选择三维表情") : QStringLiteral("选择表情"));
  // Example: the ordinary picker has 30-pixel cells in 6 rows of 15 with 20-pixel icons; the 3D
  // picker has 40-pixel cells in 5 rows of 10 with 30-pixel icons.
  cell_ = is3D ? 40 : 30;
  rows_ = is3D ? 5 : 6;
  cols_ = is3D ? 10 : 15;
  icon_ = is3D ? 30 : 20;
  for (TIcon& icon : icons_) {
    QPixmap first;
    // A missing or unreadable file leaves Small null. paintEvent then leaves that cell blank, but
    // it can still be hovered and picked.
    if (QFile::exists(icon.File) && first.load(icon.File))
      icon.Small = first.scaled(icon_, icon_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  setMouseTracking(true);
  auto* bar = new QHBoxLayout;
  lbPage = new QLabel(this);
  btnPrev = new QPushButton(QStringLiteral("上页"), this);
  btnNext = new QPushButton(QStringLiteral("下页"), this);
  auto* btnClose = new QPushButton(QStringLiteral("关闭"), this);
  bar->addStretch(1);
  bar->addWidget(lbPage);
  bar->addWidget(btnPrev);
  bar->addWidget(btnNext);
  bar->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  // Space for the grid painted above the buttons, for example 6 × 30 + 1 = 181 pixels in the
  // ordinary picker.
  layout->addSpacing(cell_ * rows_ + (is3D ? 0 : 1));
  layout->addLayout(bar);
  // Ordinary picker: 30 × 15 + 4 = 454 by 30 × 6 + 40 = 220 pixels. 3D picker: 404 by 240.
  setFixedSize(cell_ * cols_ + 4, cell_ * rows_ + 40);
  connect(btnPrev, &QPushButton::clicked, this, [this] { SetPage(page_ - 1); });
  connect(btnNext, &QPushButton::clicked, this, [this] { SetPage(page_ + 1); });
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

  pnlPreview = new QWidget(this);
  pnlPreview->setObjectName(QStringLiteral("pnlPreview"));
  pnlPreview->setAutoFillBackground(true);
  auto* preview = new QVBoxLayout(pnlPreview);
  imgPreview = new QLabel(pnlPreview);
  imgPreview->setAlignment(Qt::AlignCenter);
  lbPreview = new QLabel(pnlPreview);
  lbPreview->setAlignment(Qt::AlignCenter);
  lbPreview->setTextFormat(Qt::PlainText);
  preview->addWidget(imgPreview);
  preview->addWidget(lbPreview);
  // Three cells square, 90 or 120 pixels. The panel is outside the layout, so it can be moved
  // freely over the grid.
  pnlPreview->setFixedSize(cell_ * 3, cell_ * 3);
  pnlPreview->move(0, 0);
  pnlPreview->hide();
  movie_ = new QMovie(this);
  UpdateButtons();
}

int TfrmSelectEmotion::Pages() const
{
  const int perPage = rows_ * cols_;
  // Ceiling division: 91 icons at 90 per page give 2 pages, and no icons give 0.
  return (static_cast<int>(icons_.size()) + perPage - 1) / perPage;
}

QString TfrmSelectEmotion::PageLabel() const
{
  // An empty list shows "0/0"; otherwise the label is 1-based, such as "1/2".
  return QStringLiteral("%1/%2").arg(Pages() == 0 ? 0 : page_ + 1).arg(Pages());
}

bool TfrmSelectEmotion::PrevEnabled() const
{
  return page_ > 0;
}

bool TfrmSelectEmotion::NextEnabled() const
{
  return page_ + 1 < Pages();
}

void TfrmSelectEmotion::UpdateButtons()
{
  lbPage->setText(PageLabel());
  btnPrev->setEnabled(PrevEnabled());
  btnNext->setEnabled(NextEnabled());
}

void TfrmSelectEmotion::SetPage(int page)
{
  // max(1, Pages()) still allows page 0 when there are no icons.
  if (page < 0 || page >= std::max(1, Pages()))
    return;
  page_ = page;
  // hover_ is a global index, so it is cleared here, and the next mouse move sets it for the new
  // page.
  hover_ = -1;
  pnlPreview->hide();
  UpdateButtons();
  update();
}

QRect TfrmSelectEmotion::GridRect() const
{
  return QRect(2, 2, cell_ * cols_, cell_ * rows_);
}

int TfrmSelectEmotion::IndexAt(const QPoint& p) const
{
  const QRect grid = GridRect();
  // Example: point (65, 40) on page 1 of the ordinary picker gives col (65 − 2) / 30 = 2 and row
  // (40 − 2) / 30 = 1, so the index is 90 + 15 + 2 = 107.
  if (!grid.contains(p))
    return -1;
  const int col = (p.x() - grid.left()) / cell_;
  const int row = (p.y() - grid.top()) / cell_;
  // On the last page the index can go past the list; callers check it against icons_.size().
  return page_ * rows_ * cols_ + row * cols_ + col;
}

TfrmSelectEmotion::TPreviewSide TfrmSelectEmotion::PreviewSideFor(int column) const
{
  // With 15 columns, columns 0–3 put the preview right, 11–14 put it left and 4–10 keep its place.
  // With 10 columns the split is 0–3, 6–9 and 4–5.
  if (column < 4)
    return TPreviewSide::Right;
  if (column > cols_ - 5)
    return TPreviewSide::Left;
  return TPreviewSide::Keep;
}

void TfrmSelectEmotion::HoverIndex(int index)
{
  // Moves inside the same cell change nothing, so the preview movie is not restarted.
  if (index == hover_)
    return;
  hover_ = index;
  update();
  // Cells past the list and -1 still repaint to drop the frame, then hide the preview.
  if (index < 0 || index >= static_cast<int>(icons_.size())) {
    pnlPreview->hide();
    return;
  }
  const TIcon& icon = icons_[static_cast<size_t>(index)];
  movie_->stop();
  movie_->setFileName(icon.File);
  imgPreview->setMovie(movie_);
  movie_->start();
  lbPreview->setText(icon.Caption);
  // Column within the page, for example 107 % 90 % 15 = 2.
  const int column = index % (rows_ * cols_) % cols_;
  switch (PreviewSideFor(column)) {
  // The preview goes against the grid's far edge from the hovered cell, for example x = 451 + 1 −
  // 90 = 362 in the ordinary picker.
  case TPreviewSide::Right: pnlPreview->move(GridRect().right() + 1 - pnlPreview->width(), GridRect().top()); break;
  case TPreviewSide::Left: pnlPreview->move(GridRect().left(), GridRect().top()); break;
  case TPreviewSide::Keep: break;
  }
  pnlPreview->show();
  pnlPreview->raise();
}

void TfrmSelectEmotion::ShowAt(const QPoint& mouse)
{
  zavPlace::PopupAt(this, mouse);
  show();
  raise();
  activateWindow();
}

void TfrmSelectEmotion::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setPen(kFrameColor);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  const QRect grid = GridRect();
  const int perPage = rows_ * cols_;
  for (int k = 0; k < perPage; ++k) {
    const int index = page_ * perPage + k;
    if (index >= static_cast<int>(icons_.size()))
      break;
    const QPixmap& pix = icons_[static_cast<size_t>(index)].Small;
    if (pix.isNull())
      continue;
    const int x = grid.left() + (k % cols_) * cell_ + (cell_ - icon_) / 2;
    const int y = grid.top() + (k / cols_) * cell_ + (cell_ - icon_) / 2;
    p.drawPixmap(x, y, pix);
  }
  p.setPen(kGridColor);
  for (int c = 0; c <= cols_; ++c)
    p.drawLine(grid.left() + c * cell_, grid.top(), grid.left() + c * cell_, grid.top() + rows_ * cell_);
  for (int r = 0; r <= rows_; ++r)
    p.drawLine(grid.left(), grid.top() + r * cell_, grid.left() + cols_ * cell_, grid.top() + r * cell_);
  // The frame is drawn only when the hovered index lies on the page shown.
  if (hover_ >= 0 && hover_ / perPage == page_) {
    const int k = hover_ % perPage;
    p.setPen(kFrameColor);
    p.drawRect(grid.left() + (k % cols_) * cell_, grid.top() + (k / cols_) * cell_, cell_, cell_);
  }
}

void TfrmSelectEmotion::mouseMoveEvent(QMouseEvent* event)
{
  HoverIndex(IndexAt(event->position().toPoint()));
}

void TfrmSelectEmotion::leaveEvent(QEvent*)
{
  HoverIndex(-1);
}

void TfrmSelectEmotion::mousePressEvent(QMouseEvent* event)
{
  const int index = IndexAt(event->position().toPoint());
  // A press outside the grid or on an empty cell goes to the base handler.
  if (index >= 0 && index < static_cast<int>(icons_.size())) {
    EmotionID = icons_[static_cast<size_t>(index)].Id;
    // close() is called before the emit. Nothing shown here deletes the picker on close, so
    // TzavWBEdit reuses it, still on the same page.
    close();
    emit picked(EmotionID);
    return;
  }
  QWidget::mousePressEvent(event);
}

bool TfrmSelectEmotion::event(QEvent* e)
{
  // Losing activation, such as when the user switches to another window, closes the popup.
  if (e->type() == QEvent::WindowDeactivate)
    close();
  return QWidget::event(e);
}
