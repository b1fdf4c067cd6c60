// Helpers of the window tests.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeWidget>

// Runs the event loop until the condition holds (a generous guard against a hang, not a timing check).
template <typename Condition>
bool SpinUntil(Condition condition)
{
  QEventLoop loop;
  QTimer poll;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition())
      loop.quit();
  });
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  guard.start(60000);
  if (!condition())
    loop.exec();
  return condition();
}

// Ticks or unticks a friend's box in the friend picker ("选择好友") as the user does with the keyboard: the row is
// made current and the space bar toggles its box.  False when the friend has no row or the box did not follow.
inline bool TickPickerFriend(QTreeWidget* tree, qint32 user, bool checked = true)
{
  for (int g = 0; g < tree->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = tree->topLevelItem(g);
    for (int f = 0; f < group->childCount(); ++f) {
      QTreeWidgetItem* item = group->child(f);
      if (item->data(0, Qt::UserRole).toInt() != user)
        continue;
      if ((item->checkState(0) == Qt::Checked) == checked)
        return true;
      tree->setCurrentItem(item);
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
      QCoreApplication::sendEvent(tree, &press);
      QCoreApplication::sendEvent(tree, &release);
      return (item->checkState(0) == Qt::Checked) == checked;
    }
  }
  return false;
}
