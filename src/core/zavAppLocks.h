// Program-wide locks owned by the shell.
//   csRecvPack guards RecvPackList (receive threads append, the drive thread counts, the main thread removes).
//   csUnread   guards UnreadList.
// csUser and csHistory live with the registries and the local store (src/contacts/zavLocks.h).
// The locks are plain objects that live as long as the process, so no thread can ever take a freed lock.
#pragma once

#include <mutex>

extern std::mutex csRecvPack;
extern std::mutex csUnread;
