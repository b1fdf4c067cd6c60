// Chat history at scale: the indexed search against the plain substring scan it replaced, appends with the index
// against appends without it, and opening a conversation of 100,000 messages on its last page against opening an
// empty one.  Every figure is a ratio against a baseline measured in the same run.
//
// ZAV_BENCH_ROWS sets the number of messages (default 1,000,000, among 1,000 friends; one friend holds 100,000).
#include "ChatHistory.h"
#include "ChatIMData.h"
#include "zavChatHtml.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using zav::sql::TStatement;

namespace {

// Numbers 20001 to 20998 are the ordinary friends and 20000 is the busy one, so 29999 never
// appears in any generated row and its conversation stays empty.
constexpr TUserNo kMe{10000};
constexpr TUserNo kBusy{20000};   // the friend with the long conversation
constexpr TUserNo kQuiet{29999};  // a friend without messages
constexpr int kFriends = 1000;
constexpr int kBatch = 1000;
constexpr int kBusyMessages = 100000;

// Any unset, non-numeric, zero or negative value falls back to 1,000,000 rows.
int RowCount()
{
  const char* text = std::getenv("ZAV_BENCH_ROWS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000000;
}

// The rows are fully determined by i, so the fill and the later append batches produce the same
// content for the same index.
TChatMessageRow Message(int i, int rows)
{
  // Every (rows / kBusyMessages)-th message belongs to the busy friend, the rest go round the others.
  const int stride = std::max(1, rows / kBusyMessages);
  // With the default 1,000,000 rows the stride is 10, so i = 0, 10, 20 … go to the busy friend
  // (100,000 rows) and the rest cycle over 20001 + i % 998. Below 200,000 rows the stride is 1, so
  // every message goes to the busy friend.
  const TUserNo friendNo = i % stride == 0 ? kBusy : TUserNo{20001 + i % (kFriends - 2)};
  const bool mine = i % 2 == 0;
  // One message in 1000 carries the searched words.
  const QString word = i % 1000 == 7 ? QStringLiteral(" Zebra 斑马线") : QString();
  const QString content = kPlainChatFormat.arg(QStringLiteral("第%1条消息，今天天气不错%2").arg(i).arg(word));
  return TChatMessageRow{mine ? kMe : friendNo,
                         mine ? QStringLiteral("我") : QStringLiteral("好友"),
                         mine ? friendNo : kMe,
                         mine ? QStringLiteral("好友") : QStringLiteral("我"),
                         content,
                         QDateTime::fromMSecsSinceEpoch(1700000000000LL + i * 1000LL),
                         true};
}

// next is the index of the next row the append benchmarks generate; it continues past rows so
// appended rows never repeat filled ones.
struct TFixture {
  QTemporaryDir dir;
  std::unique_ptr<TdatChatIM> store;
  int rows = 0;
  int next = 0;
};

// Builds the store once on first use and shares it among every benchmark and main; the object is
// never deleted, so it lives until the process exits.
TFixture& Filled()
{
  static TFixture* fixture = [] {
    auto* f = new TFixture;
    f->store = std::make_unique<TdatChatIM>(f->dir.path());
    // Without an open store no figure means anything, so the whole program stops here.
    if (!f->store->OpenStore(kMe)) {
      std::fprintf(stderr, "cannot open the store\n");
      std::exit(1);
    }
    f->rows = RowCount();
    std::vector<TChatMessageRow> batch;
    for (int i = 0; i < f->rows; ++i) {
      batch.push_back(Message(i, f->rows));
      // Flushes every 1,000 rows and once more at the end; 2,500 rows give batches of 1,000, 1,000
      // and 500.
      if (static_cast<int>(batch.size()) == kBatch || i + 1 == f->rows) {
        f->store->AppendChatMessages(batch);
        batch.clear();
      }
    }
    f->next = f->rows;
    return f;
  }();
  return *fixture;
}

// --- search ------------------------------------------------------------------------------------------------------

void Search(benchmark::State& state, const QString& word)
{
  TFixture& f = Filled();
  size_t found = 0;
  for (auto _ : state) {
    TMessageItems items;
    // found keeps only the last iteration's hit count, which the counter then reports.
    f.store->SearchMessages(TUserNo{0}, word, items);
    found = items.size();
  }
  state.counters["found"] = static_cast<double>(found);
}

// The search as it was before the index: instr over the folded text of every row.
void Scan(benchmark::State& state, const QString& word)
{
  TFixture& f = Filled();
  size_t found = 0;
  for (auto _ : state) {
    // Preparing inside the loop puts statement preparation into the timed cost, as the indexed
    // search pays its own.
    TStatement s = f.store->Database().Prepare(
        "SELECT rowid, UserID, Name, fTime, Content FROM zavChatMessage WHERE instr(SearchText, ?1) > 0 ORDER BY "
        "rowid");
    // The word is folded the same way as the stored SearchText, so the two searches compare like
    // with like; instr > 0 means the folded word occurs anywhere in the row.
    s.Bind(1, FoldForSearch(word));
    found = 0;
    while (s.Step())
      ++found;
  }
  state.counters["found"] = static_cast<double>(found);
}

void BM_SearchLatin(benchmark::State& state)
{
  Search(state, QStringLiteral("zebra"));
}
void BM_ScanLatin(benchmark::State& state)
{
  Scan(state, QStringLiteral("zebra"));
}
void BM_SearchChinese(benchmark::State& state)
{
  Search(state, QStringLiteral("斑马线"));
}
void BM_ScanChinese(benchmark::State& state)
{
  Scan(state, QStringLiteral("斑马线"));
}
// Real time is used because the ratio reporter reads real_accumulated_time.
BENCHMARK(BM_SearchLatin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLatin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchChinese)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanChinese)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- appends -----------------------------------------------------------------------------------------------------

void BM_AppendIndexed(benchmark::State& state)
{
  TFixture& f = Filled();
  for (auto _ : state) {
    // Building the rows is left out of the timing, and f.next advances, so each batch adds new
    // rows and the database grows across iterations and across both append benchmarks.
    state.PauseTiming();
    std::vector<TChatMessageRow> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.push_back(Message(f.next++, f.rows));
    state.ResumeTiming();
    if (!f.store->AppendChatMessages(batch))
      state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendIndexed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows through the insert the store made before the index existed (same transaction size, same folded
// search text), into the same database.
void BM_AppendWithoutIndex(benchmark::State& state)
{
  TFixture& f = Filled();
  zav::sql::TDatabase& db = f.store->Database();
  // Peer is the other party of each row; for example, UserID 10000 to FriendID 20005 gives Peer
  // 20005, and a row where neither side is ?9 gets NULL.
  TStatement insert = db.Prepare(
      "INSERT INTO zavChatMessage(UserID, Name, FriendID, FriendName, Content, fTime, fRead, SearchText, Peer) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CASE WHEN ?1=?9 THEN ?3 WHEN ?3=?9 THEN ?1 END)");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TChatMessageRow> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.push_back(Message(f.next++, f.rows));
    state.ResumeTiming();
    // One transaction per 1,000-row batch, so commit cost is shared as in the indexed append.
    zav::sql::TTransaction tx(db);
    for (const TChatMessageRow& row : batch) {
      insert.Reset();
      const QByteArray content = row.Content.toUtf8();
      insert.Bind(1, row.UserID.value)
          .Bind(2, row.Name)
          .Bind(3, row.FriendID.value)
          .Bind(4, row.FriendName)
          .BindUtf8(5, content)
          .Bind(6, static_cast<int64_t>(row.Time.toMSecsSinceEpoch()))
          .Bind(7, row.Read)
          .BindUtf8(8, FoldForSearchUtf8(row.Content, content))
          .Bind(9, kMe.value)
          .Run();
    }
    // Leaves no step of the insert pending before the transaction commits.
    insert.Reset();
    tx.Commit();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendWithoutIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- opening a conversation on its last page ---------------------------------------------------------------------

void OpenLastPage(benchmark::State& state, TUserNo with)
{
  TFixture& f = Filled();
  size_t shown = 0;
  for (auto _ : state) {
    // A fresh history object each iteration, so nothing loaded by an earlier iteration carries
    // over, and construction and binding count in the time.
    THistory history(kMe, 20, f.dir.path() + u'/', QStringLiteral("我"));
    history.BindStore(*f.store);
    history.OpenConversation(with, QStringLiteral("好友"));
    // The empty conversation yields 0 items, so its time is the fixed cost of opening any
    // conversation.
    shown = static_cast<size_t>(history.ShowLastPage().size());
    benchmark::DoNotOptimize(shown);
  }
  state.counters["items"] = static_cast<double>(Filled().store ? shown : 0);
}
void BM_OpenBusyConversation(benchmark::State& state)
{
  OpenLastPage(state, kBusy);
}
void BM_OpenEmptyConversation(benchmark::State& state)
{
  OpenLastPage(state, kQuiet);
}
BENCHMARK(BM_OpenBusyConversation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenEmptyConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keys are bare function names, so the "/real_time" suffix that UseRealTime adds does not break
// the lookups in main.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0)
        seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Returns b's time over a's; for example, a search of 2 ms against a scan of 80 ms gives 40.0.
  // It returns 0 when either benchmark is missing, failed or a has no time.
  auto ratio = [&](const char* a, const char* b) {
    const auto x = reporter.seconds.find(a);
    const auto y = reporter.seconds.find(b);
    return x != reporter.seconds.end() && y != reporter.seconds.end() && x->second > 0 ? y->second / x->second : 0.0;
  };
  // Calling Filled() here builds the store even when a filter ran none of the benchmarks.
  std::printf("\nrows: %d among %d friends\n", Filled().rows, kFriends);
  std::printf("search \"zebra\" vs the plain scan: %.1fx faster (target >= 20x)\n",
              ratio("BM_SearchLatin", "BM_ScanLatin"));
  std::printf("search \"斑马线\" vs the plain scan: %.1fx faster (target >= 20x)\n",
              ratio("BM_SearchChinese", "BM_ScanChinese"));
  std::printf("append rate with the index: %.0f%% of the rate without it (target >= 80%%)\n",
              100.0 * ratio("BM_AppendWithoutIndex", "BM_AppendIndexed"));
  // Busy time over empty time; for example, 3 ms against 1 ms prints 3.0x.
  std::printf("last page of a %d-message conversation: %.1fx the time of an empty one\n", kBusyMessages,
              ratio("BM_OpenEmptyConversation", "BM_OpenBusyConversation"));
  benchmark::Shutdown();
  return 0;
}
