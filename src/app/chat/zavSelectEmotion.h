// The emoticon pickers: a borderless page of icons with a page label, "上页"/"下页", a close button and a preview
// of the hovered icon.  The ordinary picker shows 6 rows of 15 in 30-pixel cells (icons 20 by 20) with the
// emoticon's name; the 3D picker 5 rows of 10 in 40-pixel cells (icons 30 by 30) with "(price)".
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <vector>

class QPushButton;
class QMovie;

class TfrmSelectEmotion : public QWidget {
  Q_OBJECT

public:
  struct TIcon {
    qint32 Id = 0;
    QString Caption;  // preview caption
    QString File;     // the GIF
    QPixmap Small;    // first frame, scaled; null when the file is missing
  };

  // is3D picks the geometry and the caption.
  TfrmSelectEmotion(bool is3D, std::vector<TIcon> icons, QWidget* parent = nullptr);

  qint32 EmotionID = -1;
  int Page() const { return page_; }
  int Pages() const;
  QString PageLabel() const;
  bool PrevEnabled() const;
  bool NextEnabled() const;
  // Index of the icon under a point of the grid, -1 outside.
  int IndexAt(const QPoint& p) const;
  // Where the preview goes for a hovered column: the right edge for columns below 4, the left edge above
  // columns - 5, unchanged otherwise.
  enum class TPreviewSide { Right, Left, Keep };
  TPreviewSide PreviewSideFor(int column) const;
  void ShowAt(const QPoint& mouse);
  void SetPage(int page);
  void HoverIndex(int index);

signals:
  void picked(qint32 id);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* e) override;

private:
  QRect GridRect() const;
  void UpdateButtons();

  bool is3D_;
  int cell_, rows_, cols_, icon_;
  std::vector<TIcon> icons_;
  int page_ = 0;  // 0-based
  int hover_ = -1;
  QLabel* lbPage = nullptr;
  QPushButton* btnPrev = nullptr;
  QPushButton* btnNext = nullptr;
  QWidget* pnlPreview = nullptr;
  QLabel* imgPreview = nullptr;
  QLabel* lbPreview = nullptr;
  QMovie* movie_ = nullptr;
};
