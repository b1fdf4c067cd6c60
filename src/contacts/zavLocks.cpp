/*
 * Defines the two program-wide mutexes the header declares.
 */
#include "zavLocks.h"

std::mutex csUser;
std::mutex csHistory;
