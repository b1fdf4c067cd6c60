// Program-wide locks shared by several subsystems.
//   csUser    guards the user registry (TUserManage) and the friend list (TUserFriendManage).
//   csHistory guards the message tables of the local store.
// None of them is ever held while a window is shown.
#pragma once

#include <mutex>

extern std::mutex csUser;
extern std::mutex csHistory;
