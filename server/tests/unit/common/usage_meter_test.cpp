// The usage meter: rows per day, user, key, chatbot, model and source; what a
// take hands over and a restore puts back; the day's totals for limits; the
// token series of the metrics; and its rows stored through UsageAccounting
// in a real SQLite storage.
#include "common/usage_meter.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversations/storage_pool.hpp"
#include "conversations/usage_accounting.hpp"

namespace chat_host {
namespace {

namespace vs = vora_plugin::storage;

UsageEvent turn(std::string_view user, std::string_view key, std::string_view model, bool reported,
                std::int64_t prompt, std::int64_t completion, bool failed = false) {
  return UsageEvent{user, key, "bot", model, reported, prompt, completion, failed};
}

TEST(UsageDays, ReadAndWriteUtcDates) {
  EXPECT_EQ(utc_day(std::chrono::system_clock::time_point{}), 0);
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(day_text(20820), "2027-01-02");
  EXPECT_EQ(parse_day("2027-01-02"), 20820);
  EXPECT_EQ(parse_day("1969-12-31"), -1);
  for (const char* wrong : {"", "2027-1-02", "2027-02-30", "2027-13-01", "2027/01/02",
                            "２027-01-02", "2027-01-02 ", "+027-01-02"}) {
    EXPECT_FALSE(parse_day(wrong)) << wrong;
  }
}

TEST(UsageMeter, KeepsOneRowPerDayHolderModelAndSource) {
  Metrics metrics;
  UsageMeter meter(&metrics);
  EXPECT_TRUE(meter.empty());
  meter.record(turn("alice", "k1", "m1", true, 10, 5), 100);
  meter.record(turn("alice", "k1", "m1", true, 1, 2), 100);
  meter.record(turn("alice", "k1", "m1", false, 3, 4), 100);       // another source
  meter.record(turn("alice", "k1", "m1", true, 0, 0, true), 101);  // another day, an error
  meter.record(turn("", "", "m2", true, 7, 7), 100);               // no user, no key

  std::vector<vs::UsageRecord> rows = meter.take();
  EXPECT_TRUE(meter.empty());
  EXPECT_TRUE(meter.take().empty());
  ASSERT_EQ(rows.size(), 4u);
  const vs::UsageRecord* reported = nullptr;
  for (const auto& row : rows) {
    if (row.day == 100 && row.user_id == "alice" && row.token_source == "reported") reported = &row;
  }
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->key_id, "k1");
  EXPECT_EQ(reported->chatbot_id, "bot");
  EXPECT_EQ(reported->prompt_tokens, 11);
  EXPECT_EQ(reported->completion_tokens, 7);
  EXPECT_EQ(reported->requests, 2);
  EXPECT_EQ(reported->errors, 0);
  std::int64_t errors = 0;
  for (const auto& row : rows) errors += row.errors;
  EXPECT_EQ(errors, 1);

  // The metrics have the tokens by chatbot and model, never a user or key.
  const std::string page = metrics.render({});
  EXPECT_NE(page.find("vora_chat_prompt_tokens_total{chatbot=\"bot\",model=\"m1\"} 14\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("vora_chat_completion_tokens_total{chatbot=\"bot\",model=\"m2\"} 7\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("alice"), std::string::npos);
  EXPECT_EQ(page.find("k1"), std::string::npos);
}

TEST(UsageMeter, RestoredRowsAddToWhatCameMeanwhile) {
  UsageMeter meter;
  meter.record(turn("alice", "k1", "m1", true, 10, 5), 100);
  const std::vector<vs::UsageRecord> taken = meter.take();
  meter.record(turn("alice", "k1", "m1", true, 1, 1), 100);
  meter.restore(taken);
  const std::vector<vs::UsageRecord> rows = meter.take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].prompt_tokens, 11);
  EXPECT_EQ(rows[0].completion_tokens, 6);
  EXPECT_EQ(rows[0].requests, 2);
}

TEST(UsageMeter, DayTotalsAreThoseOfTheCurrentDayAndOutliveATake) {
  UsageMeter meter;
  meter.record(turn("alice", "k1", "m1", true, 10, 5), 100);
  meter.record(turn("alice", "k1", "m2", false, 1, 1, true), 100);
  meter.record(turn("alice", "k2", "m1", true, 100, 100), 100);
  (void)meter.take();
  const UsageMeter::Totals totals = meter.day_totals("alice", "k1", 100);
  EXPECT_EQ(totals.prompt_tokens, 11);
  EXPECT_EQ(totals.completion_tokens, 6);
  EXPECT_EQ(totals.requests, 2);
  EXPECT_EQ(totals.errors, 1);
  EXPECT_EQ(meter.day_totals("bob", "", 100).requests, 0);
  const UsageMeter::Totals user = meter.user_day_totals("alice", 100);
  EXPECT_EQ(user.prompt_tokens, 111);
  EXPECT_EQ(user.requests, 3);
  EXPECT_EQ(meter.user_day_totals("bob", 100).requests, 0);
  // A new day starts from zero and forgets the last.
  meter.record(turn("alice", "k1", "m1", true, 2, 2), 101);
  EXPECT_EQ(meter.day_totals("alice", "k1", 101).prompt_tokens, 2);
  EXPECT_EQ(meter.day_totals("alice", "k1", 100).requests, 0);
  EXPECT_EQ(meter.user_day_totals("alice", 100).requests, 0);
  EXPECT_EQ(meter.user_day_totals("alice", 101).requests, 1);
  // A late turn of the day before is stored, but not counted in today's totals.
  meter.record(turn("alice", "k1", "m1", true, 5, 5), 100);
  EXPECT_EQ(meter.day_totals("alice", "k1", 101).prompt_tokens, 2);
  EXPECT_EQ(meter.take().size(), 2u);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vora-usage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

TEST(UsageAccounting, StoresTheMetersRowsAndReadsThemBack) {
  TempDir dir;
  StoragePool pool(open_storage({dir.path(), std::nullopt, 2}), 2);
  UsageMeter meter;
  UsageAccounting accounting(meter, pool, std::chrono::milliseconds(1000));
  boost::asio::io_context io;

  meter.record(turn("alice", "k1", "m1", true, 10, 5), 100);
  meter.record(turn("bob", "", "m1", false, 1, 1, true), 101);
  run_on(io, accounting.flush());
  EXPECT_TRUE(meter.empty());
  // A second write adds to the stored rows.
  meter.record(turn("alice", "k1", "m1", true, 1, 1), 100);
  vs::UsageFilter alice;
  alice.user_id = "alice";
  std::vector<vs::UsageRecord> rows = run_on(io, accounting.find(alice));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].prompt_tokens, 11);
  EXPECT_EQ(rows[0].requests, 2);
  EXPECT_EQ(run_on(io, accounting.find({})).size(), 2u);
}

// Runs one statement on the database file, beside the storage's own connection.
void execute(const std::filesystem::path& file, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(UsageAccounting, KeepsTheRowsWhenTheStorageCannotWriteThem) {
  TempDir dir;
  StoragePool pool(open_storage({dir.path(), std::nullopt, 2}), 2);
  UsageMeter meter;
  UsageAccounting accounting(meter, pool, std::chrono::milliseconds(1000));
  boost::asio::io_context io;
  const std::filesystem::path file = dir.path() / "chat.sqlite3";

  meter.record(turn("alice", "k1", "m1", true, 10, 5), 100);
  execute(file, "ALTER TABLE usage_daily RENAME TO usage_elsewhere");
  run_on(io, accounting.flush());
  EXPECT_FALSE(meter.empty());  // kept for the next write
  meter.record(turn("alice", "k1", "m1", true, 1, 1), 100);
  execute(file, "ALTER TABLE usage_elsewhere RENAME TO usage_daily");
  const std::vector<vs::UsageRecord> rows = run_on(io, accounting.find({}));
  EXPECT_TRUE(meter.empty());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].prompt_tokens, 11);
  EXPECT_EQ(rows[0].requests, 2);
}

}  // namespace
}  // namespace chat_host
