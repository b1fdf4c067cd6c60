// The local store under a long history: appending in batches, loading one conversation and searching a word,
// each against a full-table scan of the same data in the same run.
//
// ZAV_BENCH_ROWS sets the number of messages (default 1,000,000, among 1,000 friends).  ZAV_BENCH_BURST sets how
// many messages in a row belong to one conversation (default 1: the friends take turns message by message, the
// worst case for reading one conversation, whose every message then sits in a page of its own; real chats come
// in exchanges of several messages).
#include "ChatIMData.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using zav::sql::TStatement;

namespace {

constexpr TUserNo kMe{10000};
constexpr int kFriends = 1000;
constexpr int kBatch = 1000;

int EnvInt(const char* name, int fallback)
{
  const char* text = std::getenv(name);
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

int RowCount()
{
  return EnvInt("ZAV_BENCH_ROWS", 1000000);
}
int Burst()
{
  static const int burst = EnvInt("ZAV_BENCH_BURST", 1);
  return burst;
}

TChatMessageRow Message(int i)
{
  const TUserNo friendNo{20000 + (i / Burst()) % kFriends};
  const bool mine = i % 2 == 0;
  // One message in 1000 carries the searched word, in changing letter case.
  const QString word =
      i % 1000 == 7 ? (i % 2000 == 7 ? QStringLiteral(" Zebra") : QStringLiteral(" ZEBRA")) : QString();
  const QString content =
      QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">第%1条消息，今天天气不错%2</FONT>")
          .arg(i)
          .arg(word);
  return TChatMessageRow{mine ? kMe : friendNo,
                         mine ? QStringLiteral("我") : QStringLiteral("好友"),
                         mine ? friendNo : kMe,
                         mine ? QStringLiteral("好友") : QStringLiteral("我"),
                         content,
                         QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 1000LL),
                         true};
}

struct TFixture {
  QTemporaryDir dir;
  std::unique_ptr<TdatChatIM> store;
  int rows = 0;
  double fillSeconds = 0;
};

TFixture& Filled()
{
  static TFixture* fixture = [] {
    auto* f = new TFixture;
    f->store = std::make_unique<TdatChatIM>(f->dir.path());
    if (!f->store->OpenStore(kMe)) {
      std::fprintf(stderr, "cannot open the store\n");
      std::exit(1);
    }
    f->rows = RowCount();
    const auto start = std::chrono::steady_clock::now();
    std::vector<TChatMessageRow> batch;
    for (int i = 0; i < f->rows; ++i) {
      batch.push_back(Message(i));
      if (static_cast<int>(batch.size()) == kBatch || i + 1 == f->rows) {
        f->store->AppendChatMessages(batch);
        batch.clear();
      }
    }
    f->fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
  }();
  return *fixture;
}

// --- append ------------------------------------------------------------------------------------------------------

void BM_AppendBatch(benchmark::State& state)
{
  TFixture& f = Filled();
  std::vector<TChatMessageRow> batch;
  for (int i = 0; i < kBatch; ++i) {
    batch.push_back(Message(f.rows + i));
  }
  for (auto _ : state) {
    if (!f.store->AppendChatMessages(batch)) {
      state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one conversation ----------------------------------------------------------------------------------------------

void BM_LoadConversation(benchmark::State& state)
{
  TFixture& f = Filled();
  int friendIndex = 0;
  for (auto _ : state) {
    TMessageItems items;
    f.store->LoadConversation(TUserNo{20000 + friendIndex++ % kFriends}, items);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_LoadConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same filter with the indexes switched off: SQLite reads every row.
void BM_ScanConversation(benchmark::State& state)
{
  TFixture& f = Filled();
  int friendIndex = 0;
  for (auto _ : state) {
    TStatement s = f.store->Database().Prepare(
        "SELECT rowid, UserID, Name, fTime, Content FROM zavChatMessage NOT INDEXED "
        "WHERE FriendID=?1 OR UserID=?1 ORDER BY rowid");
    s.Bind(1, 20000 + friendIndex++ % kFriends);
    int64_t n = 0;
    while (s.Step()) {
      n += s.Text(4).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ScanConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- search ------------------------------------------------------------------------------------------------------

void BM_SearchMessages(benchmark::State& state)
{
  TFixture& f = Filled();
  size_t found = 0;
  for (auto _ : state) {
    TMessageItems items;
    f.store->SearchMessages(TUserNo{0}, QStringLiteral("zebra"), items);
    found = items.size();
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row read into the program and compared there, letter case ignored.
void BM_ScanSearch(benchmark::State& state)
{
  TFixture& f = Filled();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    TStatement s = f.store->Database().Prepare("SELECT rowid, UserID, Name, fTime, Content FROM zavChatMessage");
    while (s.Step()) {
      if (s.Text(4).contains(QStringLiteral("zebra"), Qt::CaseInsensitive)) {
        ++found;
      }
    }
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects each benchmark's time per iteration for the ratios printed at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        // Keyed by the function name, without suffixes such as "/real_time".
        const std::string& name = run.run_name.function_name;
        seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        if (run.counters.count("items_per_second")) {
          itemsPerSecond[name] = run.counters.at("items_per_second");
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> itemsPerSecond;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const TFixture& f = Filled();
  auto ratio = [&](const char* fast, const char* slow) {
    const auto a = reporter.seconds.find(fast);
    const auto b = reporter.seconds.find(slow);
    return a != reporter.seconds.end() && b != reporter.seconds.end() && a->second > 0 ? b->second / a->second : 0.0;
  };
  // Wall-clock figures throughout: an append is finished only when it is on the disk.
  std::printf("\nrows: %d among %d friends, %d message(s) in a row per conversation; initial fill %.0f messages/s\n",
              f.rows, kFriends, Burst(), f.rows / (f.fillSeconds > 0 ? f.fillSeconds : 1));
  if (reporter.itemsPerSecond.count("BM_AppendBatch")) {
    std::printf("append in batches of %d: %.0f messages/s (target >= 20000)\n", kBatch,
                reporter.itemsPerSecond["BM_AppendBatch"]);
  }
  std::printf("LoadConversation vs full scan: %.1fx faster (target >= 50x)\n",
              ratio("BM_LoadConversation", "BM_ScanConversation"));
  std::printf("SearchMessages vs full scan in the program: %.1fx faster\n",
              ratio("BM_SearchMessages", "BM_ScanSearch"));
  benchmark::Shutdown();
  return 0;
}
