// Random bodies for the registries' answers through the dispatcher with the contact handlers and the friend
// handlers registered (a dialog waiting for user 10002): nothing may read outside a packet or crash, whatever the
// registries hold already.
#include "PackManage.h"
#include "uContactHandlers.h"
#include "uFriendHandlers.h"

#include <QCoreApplication>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr qint32 kCodes[] = {10027, 10032, 10062, 11002, 11022, 11032, 11042, 11052, 11062,
                             11082, 11092, 10037, 10047, 10057, 10067, 10072, 10082, 19001};

// The dialogs the friend answers look for.
struct TWaiting : TAddFriendTarget, TSendValidateTarget, TFindUserTarget, TOwnProfileTarget {
  TUserNo AddTarget() const override { return TUserNo{10002}; }
  TGroupNo ChosenGroup() const override { return TGroupNo{0}; }
  void AddFriendAnswered(bool) override {}
  TUserNo ValidateTarget() const override { return TUserNo{10002}; }
  void ValidateSent() override {}
  void UsersFound(const TAnsFindUser&) override {}
  void ProfileAnswered(bool) override {}
  void PasswordAnswered(bool) override {}
};

struct TWorld {
  TWorld() : handlers(users, friends, groups, crowds, own), friendHandlers(users, friends, own)
  {
    static int argc = 1;
    static char name[] = "fuzz_contact_handlers";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
      new QCoreApplication(argc, argv);
    own.UserID = TUserNo{10001};
    handlers.SetSend([](const QByteArray&) {});
    handlers.SetMainWindow(&window);
    handlers.SetWindowResolver([this](qint32 token) -> QObject* { return token & 1 ? &window : nullptr; });
    handlers.RegisterHandlers(manage);
    friendHandlers.RegisterHandlers(manage);
    friendHandlers.Add(static_cast<TAddFriendTarget*>(&waiting));
    friendHandlers.Add(static_cast<TSendValidateTarget*>(&waiting));
    friendHandlers.SetFindUser(&waiting);
    friendHandlers.SetOwnProfile(&waiting);
  }
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  TUserGroup groups;
  TCrowdManage crowds;
  TContactHandlers handlers;
  TFriendHandlers friendHandlers;
  TWaiting waiting;
  TPackManage manage;
  QObject window;
  int runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static TWorld world;
  if (size < 1)
    return 0;
  const qint32 code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
  QByteArray packet(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (packet.size() < 8)
    packet.resize(8, '\0');
  const qint32 magic = PackMagic;
  memcpy(packet.data(), &magic, 4);
  memcpy(packet.data() + 4, &code, 4);
  world.manage.Dispatch(packet);
  QCoreApplication::sendPostedEvents();
  if (++world.runs % 4096 == 0)
    world.handlers.ResetForAccount();  // keeps the linear registries small
  return 0;
}
