// The parts of the program around the main window: the chat, crowd, friend, settings and notice code.  They are
// created once the start-up windows exist, register their handlers with the main window's dispatcher, send through
// its session and are plugged into its menus.
#pragma once

#include <QString>

#include <memory>

struct TCrowdContext;
struct TProgramWindows;

class TProgramParts {
public:
  TProgramParts(TProgramWindows& windows, const QString& exeDir);
  ~TProgramParts();
  TProgramParts(const TProgramParts&) = delete;
  TProgramParts& operator=(const TProgramParts&) = delete;

  // What the crowd dialogs work with (the tests replace its modal messages).
  TCrowdContext& CrowdContext();

private:
  struct TImpl;
  std::unique_ptr<TImpl> d_;
};

// A web notice (kind 1 of a system message): the page in the web window; false for an address that is not http or
// https, which is refused and logged.
bool ShowWebNotice(const QString& address);
