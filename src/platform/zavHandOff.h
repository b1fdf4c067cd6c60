// Marks where data passes from one thread to another through Qt's event queue.  Qt is not built with the thread
// checker and its queue locks are invisible to it, so without these marks everything a thread built before posting
// looks unsynchronised when the receiving thread reads it.  They do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZAV_HAND_OFF_MARKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAV_HAND_OFF_MARKS 1
#endif
#endif

#ifdef ZAV_HAND_OFF_MARKS
#include <sanitizer/tsan_interface.h>
#endif

// In the posting thread, after the data is built and before it is posted.
inline void HandOffRelease([[maybe_unused]] const void* token)
{
#ifdef ZAV_HAND_OFF_MARKS
  __tsan_release(const_cast<void*>(token));
#endif
}

// In the receiving thread, before the data is read.
inline void HandOffAcquire([[maybe_unused]] const void* token)
{
#ifdef ZAV_HAND_OFF_MARKS
  __tsan_acquire(const_cast<void*>(token));
#endif
}
