// The program's debug log: DebugMsg, DebugError and DebugClear can be called from any thread and never fail
// the caller.  Entries go to the sinks that are attached: a log file (DebugOpenFile), standard error
// (DebugToStderr, or ZAV_DEBUG_STDERR=1 in the environment) and observers (tests, a log window).
// With no sink attached an entry goes nowhere.
#pragma once

#include <QString>

#include <functional>

enum class TDebugLevel { Info, Error, Clear };

void DebugMsg(const QString& text) noexcept;
void DebugError(const QString& text) noexcept;
void DebugClear() noexcept;

// Attaches (or, with an empty path, detaches) the log file, kept to 1 MB plus three older files ("name.1.log",
// ...); false when it cannot be opened.
bool DebugOpenFile(const QString& path) noexcept;
void DebugToStderr(bool on) noexcept;

// An observer sees every entry, on the thread that wrote it.  Returns a handle for DebugRemoveObserver.
using TDebugObserver = std::function<void(TDebugLevel, const QString&)>;
int DebugAddObserver(TDebugObserver observer);
void DebugRemoveObserver(int handle);
