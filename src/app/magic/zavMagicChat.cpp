#include "zavMagicChat.h"

#include "ChatSingle.h"
#include "uMagicEmotion.h"
#include "zavSelectFlash.h"
#include "zavWBView.h"

#include <QApplication>
#include <QPointer>

namespace {

TMagicChatEnv env;
QList<QMetaObject::Connection> connections;

// The blue notice in the window, which flashes its task-bar button when it does not have the focus.
void Notice(TfrmChatSingle* w, const QString& text)
{
  if (!w)
    return;
  w->View()->AddTip(3, text);
  if (!w->isActiveWindow())
    QApplication::alert(w);
}

}  // namespace

void ConnectMagicChat(TMagicChatEnv e)
{
  for (const auto& c : connections)
    QObject::disconnect(c);
  connections.clear();
  env = std::move(e);
  if (!env.magic)
    return;
  connections << QObject::connect(
      env.magic, &TMagicEmotions::resultArrived, env.magic,
      [](qint32 receiver, qint32, const QString& text) { Notice(FindSingleChat(TUserNo(receiver)), text); });
  connections << QObject::connect(env.magic, &TMagicEmotions::magicArrived, env.magic,
                                  [](qint32 sender, const QString& nick, qint32 number, const QString& name) {
                                    PlayMagicEmotion(env.movies ? env.movies() : TMagicMovieSource{}, number,
                                                     env.playerShown);
                                    Notice(FindSingleChat(TUserNo(sender)), TMagicEmotions::ReceivedText(nick, name));
                                  });
}

void SelectFlashFor(QWidget* chatWindow)
{
  const QString address = env.pickerAddress ? env.pickerAddress() : QString();
  TfrmSelectFlash::TPick pick;
  if (auto* single = qobject_cast<TfrmChatSingle*>(chatWindow)) {
    // The friend is known now; the window may be gone by the time of the pick.
    const TUserNo friendId = single->FriendID();
    const QString friendName = single->FriendName();
    QPointer<TfrmChatSingle> window(single);
    pick = [window, friendId, friendName](qint32 number) {
      if (window && env.magic)
        env.magic->Send(friendId, friendName, number);
    };
  }
  // Any other window (a crowd's): the picker opens and a pick only closes it.
  OpenSelectFlash(address, std::move(pick));
}
