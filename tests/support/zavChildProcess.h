// A child program for tests, started with fork and execve so that thread checkers see it as an ordinary child
// (a clone that shares the parent's memory until exec hides the parent's locks from them).  Its standard output
// and error come back through pipes, its standard input is a pipe the test writes to.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace zav::test {

class TChildProcess {
public:
  // What becomes of the child's standard error.
  enum class TErrors { Separate, Merged, Forwarded };

  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // Kills a child still running and reaps it.
  ~TChildProcess();

  void setProcessEnvironment(const QProcessEnvironment& env) { m_env = env; }
  void setErrors(TErrors errors) { m_errors = errors; }

  // Starts the program; false (with nothing running) when it could not be started.
  bool start(const QString& program, const QStringList& args);
  // Writes to the child's standard input; false when it is closed.
  bool write(const QByteArray& bytes);
  void closeWriteChannel();

  // Waits until the standard output holds a whole line (or the child ended); false on timeout.
  bool waitForLine(int timeoutMs);
  // Waits until the child ended and its output was read; false on timeout (it keeps running).  True at once when
  // nothing was started.
  bool waitForFinished(int timeoutMs);
  bool running();
  pid_t pid() const { return m_pid; }
  // Sends a signal to a running child.
  void signal(int number);
  void kill();

  // Only meaningful once finished: whether it exited (not killed by a signal), and its exit code.
  bool normalExit() const { return m_exited; }
  int exitCode() const { return m_exitCode; }
  // What the child wrote so far (taken: the next call returns only what came after).
  QByteArray readAllStandardOutput();
  QByteArray readAllStandardError();

private:
  // Reads what the pipes hold now, waiting at most waitMs for something to come.
  void pump(int waitMs);
  // Reaps the child when it ended; true when it has.
  bool reap();
  void closeAll();

  QProcessEnvironment m_env = QProcessEnvironment::systemEnvironment();
  TErrors m_errors = TErrors::Separate;
  pid_t m_pid = -1;
  bool m_finished = false;
  bool m_exited = false;
  int m_exitCode = -1;
  int m_in = -1, m_out = -1, m_err = -1;
  QByteArray m_stdout, m_stderr;
};

}  // namespace zav::test
