// ZAV_TARGET_CLONES(...): a function built once per instruction set named, the best one chosen by a resolver when
// the program loads.  Under ThreadSanitizer the resolvers would be instrumented, and they run before its runtime
// is set up, so every such binary would crash at start: there the function is built once, for the default target.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZAV_TARGET_CLONES_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAV_TARGET_CLONES_OFF 1
#endif
#endif

#ifdef ZAV_TARGET_CLONES_OFF
#define ZAV_TARGET_CLONES(...)
#else
#define ZAV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
