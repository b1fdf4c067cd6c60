/*
 * A single process-wide DebugLog, built on first use, holds the file logger, the stderr logger and
 * the observer table behind one mutex. Every entry goes through write. It takes the mutex, sends
 * the text to each attached logger, then calls each observer in handle order, and swallows any
 * exception. DebugOpenFile, DebugToStderr and the observer calls change the sinks under the same
 * mutex, so a change lands between entries, never inside one.
 */
#include "zavDebug.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

struct DebugLog {
  std::mutex lock;
  std::shared_ptr<spdlog::logger> file;
  std::shared_ptr<spdlog::logger> err;
  std::map<int, TDebugObserver> observers;
  int nextHandle = 1;

  DebugLog()
  {
    // Standard error can be switched on from the environment before any call to DebugToStderr.
    if (qEnvironmentVariableIntValue("ZAV_DEBUG_STDERR") != 0)
      err = spdlog::stderr_color_st("zav-stderr");
  }
};

DebugLog& log()
{
  // A function-local static, so the first use from any thread constructs it exactly once.
  static DebugLog instance;
  return instance;
}

void write(TDebugLevel level, const QString& text) noexcept
{
  try {
    DebugLog& d = log();
    // Observers run while this lock is held, so an observer must not call back into the debug log.
    const std::lock_guard guard(d.lock);
    const QByteArray utf8 = text.toUtf8();
    const std::string_view view(utf8.constData(), static_cast<size_t>(utf8.size()));
    for (const auto& logger : {d.file, d.err}) {
      if (!logger)
        continue;
      switch (level) {
      case TDebugLevel::Info: logger->info(view); break;
      case TDebugLevel::Error: logger->error(view); break;
      // Clear writes a separator line to the loggers; observers receive the Clear level with an
      // empty text.
      case TDebugLevel::Clear: logger->info("----- clear -----"); break;
      }
      // Errors are flushed to the logger right away.
      if (level == TDebugLevel::Error)
        logger->flush();
    }
    for (const auto& [handle, observer] : d.observers)
      observer(level, text);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace

void DebugMsg(const QString& text) noexcept
{
  write(TDebugLevel::Info, text);
}
void DebugError(const QString& text) noexcept
{
  write(TDebugLevel::Error, text);
}
void DebugClear() noexcept
{
  write(TDebugLevel::Clear, QString());
}

bool DebugOpenFile(const QString& path) noexcept
{
  try {
    DebugLog& d = log();
    const std::lock_guard guard(d.lock);
    if (d.file) {
      d.file->flush();
      // Removed from spdlog's registry so the name "zav-file" is free for the new logger below,
      // since spdlog refuses a second logger under a registered name.
      spdlog::drop(d.file->name());
      d.file.reset();
    }
    if (path.isEmpty())
      return true;
    // The log file keeps at most about 4 MB: the file itself and three older ones of 1 MB each.
    d.file = spdlog::rotating_logger_st("zav-file", path.toStdString(), 1024 * 1024, 3);
    d.file->flush_on(spdlog::level::info);
    return true;
  } catch (...) {
    return false;
  }
}

void DebugToStderr(bool on) noexcept
{
  try {
    DebugLog& d = log();
    const std::lock_guard guard(d.lock);
    if (on && !d.err)
      d.err = spdlog::stderr_color_st("zav-stderr");
    else if (!on && d.err) {
      // Dropped from the registry for the same reason, so switching standard error back on can
      // register "zav-stderr" again.
      spdlog::drop(d.err->name());
      d.err.reset();
    }
  } catch (...) {
  }
}

int DebugAddObserver(TDebugObserver observer)
{
  DebugLog& d = log();
  const std::lock_guard guard(d.lock);
  // Handles start at 1 and only grow, so a removed handle is never given out again.
  const int handle = d.nextHandle++;
  d.observers.emplace(handle, std::move(observer));
  return handle;
}

void DebugRemoveObserver(int handle)
{
  DebugLog& d = log();
  const std::lock_guard guard(d.lock);
  d.observers.erase(handle);
}
