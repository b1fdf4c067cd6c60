// The main window's three measures, each against a baseline of the same run:
//  1. start-up to the login panel shown, against a bare Qt program that shows one empty window (whole processes,
//     started one after the other, median of ZAV_BENCH_STARTS runs each; target at most 1.5 times).  Both end once
//     their window has been painted; the program starts as ChatZAV does (skin, windows, the program's parts);
//  2. resident memory signed in with 1,000 friends and 100 crowds (a zavserver seeded with seed-demo --friends
//     1000 --crowds 100), against the bare program's (target: less than 150 MB more);
//  3. one friend changing status in a tree of 1,000 friends, against creating 1,000 empty tree items (target: at
//     most a tenth).
// The program runs itself as the child processes ("--child bare", "--child window [PORT]").  QT_QPA_PLATFORM is
// offscreen unless a display is given.
#include "ChatIM.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavMainImages.h"
#include "zavPaths.h"
#include "zavProgramParts.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

long ResidentKiB()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return 0;
}

// ---- child processes -------------------------------------------------------------------------------------------

// Calls done once a widget of the window has had its first paint event (a window is painted in one pass: done
// runs after that pass), or after five seconds without one.
class TFirstPaint : public QObject {
public:
  TFirstPaint(QWidget* window, std::function<void()> done) : window_(window), done_(std::move(done))
  {
    qApp->installEventFilter(this);
    QTimer::singleShot(5000, this, [this] { Finish(); });
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == window_)
      QTimer::singleShot(0, this, [this] { Finish(); });
    return false;
  }

private:
  void Finish()
  {
    if (!done_)
      return;
    qApp->removeEventFilter(this);
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }

  QWidget* window_;
  std::function<void()> done_;
};

int BareChild(int argc, char** argv)
{
  QApplication app(argc, argv);
  QWidget window;
  window.resize(264, 600);
  window.show();
  const TFirstPaint painted(&window, [&] {
    std::printf("rss %ld\n", ResidentKiB());
    app.quit();
  });
  return app.exec();
}

// The program's own start: skin, the windows in their order, the main window shown.  With a port, it then signs
// in as 10001 and waits for the full tree before it reports its memory.
int WindowChild(int argc, char** argv, int port)
{
  QElapsedTimer phases;
  phases.start();
  QApplication app(argc, argv);
  const qint64 appAt = phases.nsecsElapsed();
  QTemporaryDir home;
  LoadSkin(ProgramResourceDir());
  const qint64 skinAt = phases.nsecsElapsed();
  TProgramWindows windows = CreateProgramWindows(home.path() + u'/');
  const qint64 windowsAt = phases.nsecsElapsed();
  const TProgramParts parts(windows, home.path() + u'/');
  const qint64 partsAt = phases.nsecsElapsed();
  TfrmChatIM* w = windows.frmChatIM.get();
  w->show();
  const qint64 shownAt = phases.nsecsElapsed();
  if (port <= 0) {
    const TFirstPaint painted(w, [&] {
      if (qEnvironmentVariableIsSet("ZAV_BENCH_PHASES"))
        std::fprintf(stderr,
                     "application %.1f ms, skin %.1f ms, windows %.1f ms, parts %.1f ms, show %.1f ms, "
                     "painted %.1f ms\n",
                     appAt / 1e6, (skinAt - appAt) / 1e6, (windowsAt - skinAt) / 1e6, (partsAt - windowsAt) / 1e6,
                     (shownAt - partsAt) / 1e6, (phases.nsecsElapsed() - shownAt) / 1e6);
      std::printf("rss %ld\n", ResidentKiB());
      app.quit();
    });
    return app.exec();
  }
  ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
  ChatCFG->TokenPort = port;
  ChatCFG->ServerPort = port + 1;
  w->NumberBox()->setEditText(QStringLiteral("10001"));
  w->PasswordBox()->setText(QStringLiteral("123456"));
  w->btnLoginClick();
  QTimer poll;
  QElapsedTimer waited;
  waited.start();
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    int friends = 0;
    for (int i = 0; i < w->FriendTree()->topLevelItemCount(); ++i)
      friends += w->FriendTree()->topLevelItem(i)->childCount();
    const bool full = friends >= 1000 && w->CrowdTree()->topLevelItemCount() >= 100;
    if (full || waited.elapsed() > 60000) {
      poll.stop();
      std::printf("friends %d crowds %d rss %ld\n", friends, w->CrowdTree()->topLevelItemCount(), ResidentKiB());
      w->close();
      app.quit();
    }
  });
  poll.start(50);
  return app.exec();
}

// ---- the driver ------------------------------------------------------------------------------------------------

struct TRun {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the child: what a busy machine does not inflate
  QString output;
};

double ChildrenCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TRun RunChild(const QStringList& args)
{
  QProcess child;
  const double cpuBefore = ChildrenCpuSeconds();
  QElapsedTimer clock;
  clock.start();
  child.start(QCoreApplication::applicationFilePath(), args);
  child.waitForFinished(120000);
  TRun run;
  run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  run.cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
  run.output = QString::fromLocal8Bit(child.readAllStandardOutput());
  return run;
}

double Median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

long RssOf(const QString& output)
{
  const qsizetype at = output.indexOf(QStringLiteral("rss "));
  return at < 0 ? 0 : output.mid(at + 4).trimmed().section(u' ', 0, 0).toLong();
}

// The tree of the third measure: 1,000 friends in five groups, every one offline.
struct TTreeFixture {
  TUserManage users;
  TUserFriendManage friends;
  TUserGroup groups;
  TMainImages images{ProgramResourceDir()};
  std::unique_ptr<TFriendTree> tree;

  TTreeFixture()
  {
    for (int g = -1; g < 4; ++g)
      groups.Add(TGroupRec{TGroupNo(g), QStringLiteral("分组%1").arg(g)});
    for (int i = 0; i < 1000; ++i) {
      TUserRec* rec = users.FindOrCreate(TUserNo(20001 + i));
      rec->NickName = QStringLiteral("好友%1").arg(i);
      rec->FriendGroupID = TGroupNo(i % 5 - 1);
      friends.Add(rec);
    }
    tree = std::make_unique<TFriendTree>(friends, groups, images);
    tree->resize(220, 500);
    tree->RebuildGroups();
    tree->PlaceFriends();
  }
};

void BM_FriendStatusChange(benchmark::State& state)
{
  TTreeFixture f;
  TUserRec* rec = f.friends.Find(TUserNo(20500));
  quint8 status = 3;
  for (auto _ : state) {
    status = status == 3 ? 0 : 3;
    rec->Status = status;
    f.tree->FriendStatusChanged(rec->UserID);
  }
}
BENCHMARK(BM_FriendStatusChange);

void BM_Create1000EmptyItems(benchmark::State& state)
{
  QTreeWidget tree;
  for (auto _ : state) {
    QList<QTreeWidgetItem*> items;
    items.reserve(1000);
    for (int i = 0; i < 1000; ++i)
      items.push_back(new QTreeWidgetItem);
    tree.addTopLevelItems(items);
    state.PauseTiming();
    tree.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Create1000EmptyItems);

class TCollect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

int Driver(int argc, char** argv)
{
  int starts = 9;
  if (const char* text = std::getenv("ZAV_BENCH_STARTS"); text && std::atoi(text) > 0)
    starts = std::atoi(text);
  // ZAV_BENCH_TREE_ONLY=1 runs the third measure alone.
  if (!qEnvironmentVariableIsSet("ZAV_BENCH_TREE_ONLY")) {
    QCoreApplication app(argc, argv);
    // 1. start-up
    std::vector<double> bare, window, bareCpu, windowCpu;
    RunChild({QStringLiteral("--child"), QStringLiteral("bare")});  // warm the caches once
    RunChild({QStringLiteral("--child"), QStringLiteral("window")});
    long bareRss = 0;
    for (int i = 0; i < starts; ++i) {
      const TRun b = RunChild({QStringLiteral("--child"), QStringLiteral("bare")});
      bare.push_back(b.seconds);
      bareCpu.push_back(b.cpuSeconds);
      bareRss = RssOf(b.output);
      const TRun w = RunChild({QStringLiteral("--child"), QStringLiteral("window")});
      window.push_back(w.seconds);
      windowCpu.push_back(w.cpuSeconds);
    }
    const double bareStart = Median(bare);
    const double windowStart = Median(window);
    std::printf(
        "start-up to the shown window (median of %d): bare %.0f ms, login panel %.0f ms, ratio %.2f "
        "(target <= 1.5)\n",
        starts, bareStart * 1000, windowStart * 1000, windowStart / bareStart);
    std::printf("  processor time of the same starts (median): bare %.0f ms, login panel %.0f ms, ratio %.2f\n",
                Median(bareCpu) * 1000, Median(windowCpu) * 1000, Median(windowCpu) / Median(bareCpu));

    // 2. memory, signed in with a full tree
    const QString server = QCoreApplication::applicationDirPath() + QStringLiteral("/../../server/zavserver");
    QTemporaryDir data;
    const int port = 42300 + static_cast<int>(QCoreApplication::applicationPid() % 500) * 2;
    QProcess seed;
    seed.start(server, {QStringLiteral("seed-demo"), QStringLiteral("--data"), data.path(),
                        QStringLiteral("--iterations"), QStringLiteral("1"), QStringLiteral("--friends"),
                        QStringLiteral("1000"), QStringLiteral("--crowds"), QStringLiteral("100")});
    QProcess serverProcess;
    if (seed.waitForFinished(60000) && seed.exitCode() == 0) {
      serverProcess.start(server, {QStringLiteral("--data"), data.path(), QStringLiteral("--address"),
                                   QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(port)});
      serverProcess.waitForStarted();
      QThread::msleep(500);
      const TRun full = RunChild({QStringLiteral("--child"), QStringLiteral("window"), QString::number(port)});
      const long fullRss = RssOf(full.output);
      std::printf("signed in: %s", qPrintable(full.output));
      std::printf("resident memory: bare %.1f MB, signed in with the full tree %.1f MB, %.1f MB more (target < 150)\n",
                  bareRss / 1024.0, fullRss / 1024.0, (fullRss - bareRss) / 1024.0);
      serverProcess.terminate();
      serverProcess.waitForFinished(5000);
    } else {
      std::printf("resident memory: zavserver seed-demo failed, not measured\n");
    }
  }
  // 3. one status change against 1,000 empty items
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  TCollect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double change = reporter.seconds["BM_FriendStatusChange"];
  const double create = reporter.seconds["BM_Create1000EmptyItems"];
  if (change > 0 && create > 0)
    std::printf("one status change in 1,000 friends: %.1f us, 1,000 empty items: %.1f us, ratio %.3f (target <= 0.1)\n",
                change * 1e6, create * 1e6, change / create);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    int childArgc = 1;
    if (mode == "bare")
      return BareChild(childArgc, argv);
    if (mode == "window")
      return WindowChild(childArgc, argv, argc >= 4 ? std::atoi(argv[3]) : 0);
    return 2;
  }
  return Driver(argc, argv);
}
