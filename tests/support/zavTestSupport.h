// Small helpers shared by the program-shell tests.
#pragma once

#include "zavDebug.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

// One application object for the whole test program (offscreen unless a platform is chosen).
template <typename TApplication>
class TQtEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    // Only sets the platform when none is chosen, so a QT_QPA_PLATFORM given from outside wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because the application object keeps using argc and argv after it is built, so they
    // must outlive it.
    static int argc = 1;
    static char name[] = "zav_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<TApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<TApplication> app_;
};

// Collects the debug log's entries while it lives.
class TLogCapture {
public:
  TLogCapture()
  {
    // The observer may be called from any thread that logs, hence the lock; Error entries go to
    // errors_, every other level to infos_.
    handle_ = DebugAddObserver([this](TDebugLevel level, const QString& text) {
      const std::lock_guard guard(lock_);
      (level == TDebugLevel::Error ? errors_ : infos_) << text;
    });
  }
  // Removed before the members go, so the observer never touches a destroyed list.
  ~TLogCapture() { DebugRemoveObserver(handle_); }
  QStringList Errors() const
  {
    const std::lock_guard guard(lock_);
    return errors_;
  }

private:
  mutable std::mutex lock_;
  QStringList errors_, infos_;
  int handle_ = 0;
};

inline QByteArray ReadFileBytes(const QString& path)
{
  QFile file(path);
  // A file that cannot be opened reads as empty, the same as an empty file.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteFileBytes(const QString& path, const QByteArray& bytes)
{
  QFile file(path);
  // Nothing is written when the file cannot be opened; an existing file is cut to zero length
  // first.
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write(bytes);
}
