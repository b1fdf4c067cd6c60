/*
 * Runs one child program with its standard input, output and error on pipes and collects what it
 * writes without blocking the test. start prepares every argument before forking, execs in the
 * child and learns of an exec failure through a close-on-exec report pipe. pump polls the open
 * output pipes and drains them into two buffers, and reap records the exit status through a
 * non-blocking waitpid. waitForLine and waitForFinished alternate pump and reap until a deadline,
 * and the destructor kills and waits for any child not yet reaped. start refuses while a child is
 * held, so one object runs one child at a time.
 */
#include "zavChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace zav::test {

namespace {

using TClock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, so callers can hand the result straight to poll as a wait time.
int MsLeft(TClock::time_point deadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void CloseFd(int& fd)
{
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Reads what the descriptor holds without blocking; closes it at its end.
void Drain(int& fd, QByteArray& into)
{
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<qsizetype>(n));
    } else if (n == 0) {
      CloseFd(fd);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        CloseFd(fd);
      return;
    }
  }
}

}  // namespace

TChildProcess::~TChildProcess()
{
  // An unfinished child is killed and waited for, so none outlives the test as a zombie; waitpid
  // is retried when a signal interrupts it.
  if (m_pid > 0 && !m_finished) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeAll();
}

void TChildProcess::closeAll()
{
  CloseFd(m_in);
  CloseFd(m_out);
  CloseFd(m_err);
}

bool TChildProcess::start(const QString& program, const QStringList& args)
{
  if (m_pid > 0)
    return false;
  // A child that leaves before reading its input must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argStore, envStore;
  argStore.push_back(program.toStdString());
  for (const QString& a : args)
    argStore.push_back(a.toStdString());
  for (const QString& e : m_env.toStringList())
    envStore.push_back(e.toStdString());
  std::vector<char*> argv, envp;
  for (std::string& s : argStore)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : envStore)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  // Every pipe is close-on-exec, so the parent's ends never reach the new program; the dup2 copies
  // onto 0, 1 and 2 do not carry that flag and survive exec.
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return false;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return false;
  }
  const TErrors errors = m_errors;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Merged sends stderr into the stdout pipe and Separate into its own pipe; with any other
    // setting the child keeps the parent's stderr.
    if (errors == TErrors::Merged)
      ::dup2(out[1], STDERR_FILENO);
    else if (errors == TErrors::Separate)
      ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure; the child writes errno into the report pipe and leaves
    // through _exit, which runs no atexit handlers and flushes none of the copied stdio buffers.
    const int failure = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(in[0]), ::close(out[1]), ::close(err[1]), ::close(report[1]);
  if (pid < 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]), ::close(report[0]);
    return false;
  }
  // The report pipe closes on a successful exec; an errno arrives when it failed.
  int failure = 0;
  ssize_t n = 0;
  // A read of 0 bytes means the write end closed on a successful exec; sizeof(int) bytes mean the
  // child sent its errno. The read is retried on EINTR.
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  m_pid = pid;
  m_finished = m_exited = false;
  m_exitCode = -1;
  m_stdout.clear();
  m_stderr.clear();
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
  ::fcntl(m_out, F_SETFL, O_NONBLOCK);
  ::fcntl(m_err, F_SETFL, O_NONBLOCK);
  // On an exec failure the child has already exited with 127; it is reaped here, and m_pid is set
  // to -1 so start may be called again.
  if (n > 0) {
    waitForFinished(5000);
    m_pid = -1;
    return false;
  }
  return true;
}

bool TChildProcess::write(const QByteArray& bytes)
{
  qsizetype done = 0;
  // Loops over partial writes; once closeWriteChannel has run, m_in is -1 and write returns false
  // at once.
  while (m_in >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(m_in, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n > 0)
      done += n;
    else if (n < 0 && errno != EINTR)
      return false;
  }
  return m_in >= 0;
}

void TChildProcess::closeWriteChannel()
{
  CloseFd(m_in);
}

void TChildProcess::pump(int waitMs)
{
  pollfd fds[2];
  nfds_t count = 0;
  // Only open descriptors are polled; with none left, poll simply sleeps for waitMs.
  for (const int fd : {m_out, m_err})
    if (fd >= 0)
      fds[count++] = pollfd{fd, POLLIN, 0};
  ::poll(count ? fds : nullptr, count, waitMs);
  Drain(m_out, m_stdout);
  Drain(m_err, m_stderr);
}

bool TChildProcess::reap()
{
  if (m_finished)
    return true;
  if (m_pid <= 0)
    return false;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, so reap reports false without waiting.
  if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
    return false;
  m_finished = true;
  m_exited = WIFEXITED(status);
  m_exitCode = m_exited ? WEXITSTATUS(status) : -1;
  // What the child wrote before it ended is in the pipes now.
  Drain(m_out, m_stdout);
  Drain(m_err, m_stderr);
  CloseFd(m_in);
  return true;
}

bool TChildProcess::running()
{
  // running reaps as a side effect, so a child that has ended is recorded on the first check after
  // it exits.
  return m_pid > 0 && !reap();
}

bool TChildProcess::waitForLine(int timeoutMs)
{
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Draining before the check lets a line the child wrote just before exiting still count, even
    // once running turns false.
    pump(0);
    if (m_stdout.contains('\n'))
      return true;
    if (!running())
      return false;
    if (MsLeft(deadline) == 0)
      return false;
    pump(std::min(MsLeft(deadline), 50));
  }
}

bool TChildProcess::waitForFinished(int timeoutMs)
{
  if (m_pid <= 0)
    return true;  // nothing started: nothing to wait for, and no normal exit
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (reap())
      return true;
    // Reading while waiting keeps a talkative child from blocking on a full pipe.
    const int left = MsLeft(deadline);
    // When the deadline has passed, pump(0) polls without waiting, and one last reap decides the
    // result.
    pump(std::min(left, 20));
    if (left == 0)
      return reap();
  }
}

void TChildProcess::signal(int number)
{
  // Only a child not yet reaped is signalled, so a finished child's pid is never signalled.
  if (running())
    ::kill(m_pid, number);
}

void TChildProcess::kill()
{
  signal(SIGKILL);
}

QByteArray TChildProcess::readAllStandardOutput()
{
  pump(0);
  // exchange hands out the buffer and leaves it empty, so each byte is returned only once.
  return std::exchange(m_stdout, {});
}

QByteArray TChildProcess::readAllStandardError()
{
  pump(0);
  return std::exchange(m_stderr, {});
}

}  // namespace zav::test
