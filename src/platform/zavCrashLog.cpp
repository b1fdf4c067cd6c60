#include "zavCrashLog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#ifndef ZAV_VERSION
#define ZAV_VERSION "unknown"
#endif

namespace {

constexpr std::array kSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;

// Prepared at installation, read by the handler.
char g_program[64] = "program";
char g_logPath[4096] = "";
int g_logFd = -1;  // the log opened ahead, for when the path cannot be opened at crash time
std::array<char, 64 * 1024> g_altStack;

// A small text buffer that only appends (no allocation).
struct TLine {
  char text[512];
  size_t size = 0;

  void Add(const char* s)
  {
    while (*s && size < sizeof text)
      text[size++] = *s++;
  }
  void AddNumber(unsigned long long value, unsigned base)
  {
    char digits[24];
    int n = 0;
    do {
      const unsigned d = static_cast<unsigned>(value % base);
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      value /= base;
    } while (value && n < static_cast<int>(sizeof digits));
    while (n > 0 && size < sizeof text)
      text[size++] = digits[--n];
  }
};

void WriteAll(int fd, const char* data, size_t size)
{
  while (fd >= 0 && size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return;
    data += done;
    size -= static_cast<size_t>(done);
  }
}

const char* SignalName(int sig)
{
  switch (sig) {
  case SIGSEGV: return "SIGSEGV";
  case SIGABRT: return "SIGABRT";
  case SIGBUS: return "SIGBUS";
  case SIGFPE: return "SIGFPE";
  case SIGILL: return "SIGILL";
  default: return "?";
  }
}

void OnCrash(int sig, siginfo_t* info, void*)
{
  const int savedErrno = errno;
  TLine line;
  line.Add("\n*** ");
  line.Add(g_program);
  line.Add(" " ZAV_VERSION " crashed: signal ");
  line.AddNumber(static_cast<unsigned>(sig), 10);
  line.Add(" (");
  line.Add(SignalName(sig));
  line.Add(")");
  if (info && info->si_code <= 0) {
    // Sent by a process (kill, raise, abort), not raised by a fault: there is no address.
    line.Add(", sent by pid ");
    line.AddNumber(static_cast<unsigned long long>(info->si_pid), 10);
  } else if (info) {
    line.Add(", address 0x");
    line.AddNumber(reinterpret_cast<unsigned long long>(info->si_addr), 16);
  }
  line.Add(", time ");
  line.AddNumber(static_cast<unsigned long long>(::time(nullptr)), 10);
  line.Add(", pid ");
  line.AddNumber(static_cast<unsigned long long>(::getpid()), 10);
  line.Add("\n");

  int fd = g_logPath[0] ? ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  const bool opened = fd >= 0;
  if (!opened)
    fd = g_logFd;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  for (const int out : {fd, STDERR_FILENO}) {
    if (out < 0)
      continue;
    WriteAll(out, line.text, line.size);
    ::backtrace_symbols_fd(frames, count, out);
    WriteAll(out, "*** end of stack\n", 17);
  }
  if (opened)
    ::close(fd);
  errno = savedErrno;
  // The handler was reset to the default action on entry: the signal ends the program as it would have.
  ::raise(sig);
}

void CopyText(char* to, size_t size, const QByteArray& from)
{
  const size_t n = std::min(size - 1, static_cast<size_t>(from.size()));
  std::memcpy(to, from.constData(), n);
  to[n] = '\0';
}

}  // namespace

const char* ZavVersion()
{
  return ZAV_VERSION;
}

bool InstallCrashLog(const QString& program, const QString& logPath)
{
  CopyText(g_program, sizeof g_program, program.toUtf8());
  const QByteArray path = logPath.toLocal8Bit();
  CopyText(g_logPath, sizeof g_logPath, path);
  if (g_logFd >= 0)
    ::close(g_logFd);
  g_logFd = path.isEmpty() ? -1 : ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // backtrace loads its unwinder on first use, which allocates: done here, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  stack_t stack{};
  stack.ss_sp = g_altStack.data();
  stack.ss_size = g_altStack.size();
  bool ok = ::sigaltstack(&stack, nullptr) == 0;
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (const int sig : kSignals)
    ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
  return ok;
}
