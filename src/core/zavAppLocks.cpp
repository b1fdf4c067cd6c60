/*
 * Global mutexes with static storage, shared by the program's threads.
 */
#include "zavAppLocks.h"

std::mutex csRecvPack;
std::mutex csUnread;
