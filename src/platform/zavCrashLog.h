// The crash record: when the program dies of SIGSEGV, SIGABRT, SIGBUS, SIGFPE or SIGILL, the signal, the address
// it concerns, the program's version and the stack of the thread that crashed are appended to the log file and
// written to standard error; then the signal is raised again, so the program ends as it would have (core file,
// exit status).  Nothing else is written: settings and user files stay as they were on disk.
//
// The handler is async-signal-safe: it formats into fixed buffers, writes with write(2) to descriptors and paths
// prepared at installation, and runs on a stack of its own on the installing thread, so an overflow of that
// thread's stack is recorded too.
#pragma once

#include <QString>

// Installs the handlers for the whole process (once; a later call changes the program name and log path).
// logPath: the program's log file (empty: standard error only).  False when a handler could not be installed.
bool InstallCrashLog(const QString& program, const QString& logPath);

// The version the programs were built as ("0.1").
const char* ZavVersion();
