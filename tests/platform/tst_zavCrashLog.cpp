// The crash record, in child processes that really crash: each fault signal ends the child with that signal,
// after the signal, the version and the stack were written to the log file and to standard error.  The children
// are forked (the default death test style), so they write into the folders this process made.
#include "zavCrashLog.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Ways to die as the program would. The faults are meant: the undefined-behaviour checker is kept out of this
// function, or it would end the child with its own report before the signal came.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void DieOf(int sig)
{
  switch (sig) {
  case SIGSEGV: {
    volatile int* address = reinterpret_cast<int*>(0x2712);
    *address = 1;
    break;
  }
  case SIGABRT: std::abort();
  case SIGFPE: {
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
    break;
  }
  case SIGILL: __builtin_trap();
  default: break;
  }
  std::raise(sig);
  std::_Exit(0);
}

QByteArray ReadAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(CrashLogDeathTest, EachFaultSignalLeavesItsRecordAndEndsTheProgramWithIt)
{
  struct TCase {
    int sig;
    const char* name;
    const char* address;  // what the record says of the address (or of the sender, for a signal sent)
  };
  const std::vector<TCase> cases{
      {SIGSEGV, "SIGSEGV", "address 0x2712"}, {SIGABRT, "SIGABRT", "sent by pid"}, {SIGBUS, "SIGBUS", "sent by pid"},
      {SIGFPE, "SIGFPE", "address 0x"},       {SIGILL, "SIGILL", "address 0x"},
  };
  for (const TCase& c : cases) {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("ChatZAV.log"));
    const std::string head =
        std::string("ChatZAV ") + ZavVersion() + " crashed: signal " + std::to_string(c.sig) + " \\(" + c.name + "\\)";
    EXPECT_EXIT(
        {
          InstallCrashLog(QStringLiteral("ChatZAV"), log);
          DieOf(c.sig);
        },
        ::testing::KilledBySignal(c.sig), head + ".*\\*\\*\\* end of stack")
        << c.name;
    const QByteArray text = ReadAll(log);
    EXPECT_TRUE(text.contains(
        QByteArray::fromStdString(std::string("crashed: signal ") + std::to_string(c.sig) + " (" + c.name + ")")))
        << c.name << ": " << text.toStdString();
    EXPECT_TRUE(text.contains(c.address)) << c.name;
    EXPECT_TRUE(text.contains(ZavVersion())) << c.name;
    // The stack: one line per frame, this test program among them.
    EXPECT_TRUE(text.contains("zav_crashlog_tests(")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("*** end of stack\n")) << c.name;
  }
}

TEST(CrashLogDeathTest, TheRecordFollowsWhatTheLogAlreadyHolds)
{
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("zavchat.log"));
  {
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[info] signed in\n");
  }
  EXPECT_EXIT(
      {
        InstallCrashLog(QStringLiteral("zavchat"), log);
        DieOf(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "zavchat .* crashed");
  const QByteArray text = ReadAll(log);
  EXPECT_TRUE(text.startsWith("[info] signed in\n\n*** zavchat ")) << text.toStdString();
}

}  // namespace
