// Random bodies for every inbound code through the dispatcher with the session's handlers registered, signed in
// and signed out: nothing may read outside a packet or crash.
#include "PackManage.h"
#include "UserFriendManage.h"
#include "uPackBuffer.h"
#include "uSession.h"
#include "uUserManage_IM.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Inbound codes plus 12345, which the dispatch tests treat as outside the table; the first input
// byte picks one by remainder, so with twelve codes a byte of 13 picks 10012.
constexpr qint32 kCodes[] = {10002, 10012, 10013, 10022, 19003, 19010, 10027, 50001, 50008, 50016, 50024, 12345};

struct TWorld {
  TWorld()
  {
    static int argc = 1;
    static char name[] = "fuzz_session_dispatch";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
      new QCoreApplication(argc, argv);
    own = SignedOutOwnUser();
    TSessionEnv env;
    env.own = &own;
    env.users = &users;
    env.friends = &friends;
    session.SetEnv(env);
    session.RegisterHandlers(manage);
    // Gives the friend list one entry, user 10002.
    friends.Add(users.FindOrCreate(TUserNo{10002}));
  }
  TUserRec own;
  TUserManage users;
  TUserFriendManage friends;
  TSession session;
  TPackManage manage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Built once and reused, so state left by one input carries into the next; env sets no network,
  // configuration or queue.
  static TWorld world;
  if (size < 1)
    return 0;
  const qint32 code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
  QByteArray packet(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  // Short bodies are padded with zeros to the 8-byte header, which magic and code then overwrite,
  // so a 20-byte input gives a 19-byte packet with 11 bytes of body.
  if (packet.size() < 8)
    packet.resize(8, '\0');
  const qint32 magic = PackMagic;
  memcpy(packet.data(), &magic, 4);
  memcpy(packet.data() + 4, &code, 4);
  world.manage.Dispatch(packet);
  // Runs whatever the handlers posted to the event loop, so that work is exercised too.
  QCoreApplication::processEvents();
  return 0;
}
