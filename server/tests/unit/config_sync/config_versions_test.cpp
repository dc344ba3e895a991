// Configuration versions against a real PostgreSQL: what one host publishes,
// another is told of and reads, also when notifications come in a burst and
// when its listening connection is cut.
#include "config_sync/config_versions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "common/blocking_pool.hpp"
#include "test_database.hpp"

namespace {

namespace asio = boost::asio;
using chat_host::ConfigStoreError;
using chat_host::ConfigVersionListener;
using chat_host::ConfigVersionStore;

class ConfigVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
    database_ = std::make_unique<chat_host_test::TestDatabase>(url, "vora_config_versions");
    url_ = database_->url();
  }

  // Runs `body` on an event loop of its own, with a pool for blocking work,
  // and returns what it returned; bounded by the test's timeout.
  template <class Body>
  auto on_loop(Body body) {
    asio::io_context loop;
    chat_host::BlockingPool pool(2);
    // The host's own way of running blocking work, as its follower passes it.
    auto run_blocking = [&pool](std::function<void()> work) { return pool.run(std::move(work)); };
    auto result = asio::co_spawn(loop, body(loop, ConfigVersionListener::RunBlocking(run_blocking)),
                                 asio::use_future);
    loop.run();
    return result.get();
  }

  // The backend pids of the other connections listening on the channel.
  std::vector<int> listeners() {
    pqxx::connection admin(url_);
    pqxx::read_transaction tx(admin);
    std::vector<int> pids;
    for (const auto& row : tx.exec("SELECT pid FROM pg_stat_activity WHERE query LIKE 'LISTEN%' "
                                   "AND pid <> pg_backend_pid()")) {
      pids.push_back(row[0].as<int>());
    }
    return pids;
  }

  std::unique_ptr<chat_host_test::TestDatabase> database_;
  std::string url_;
};

TEST_F(ConfigVersionsTest, EachHostKeepsOneRecordPerVersionUntilTheVersionGoes) {
  using chat_host::ApplyState;
  ConfigVersionStore store(url_);
  const auto first = store.publish(R"({"chatbots": {}})", "test");
  const auto second = store.publish(R"({"chatbots": {}, "x": 1})", "test");
  EXPECT_EQ(store.newest_below(second)->number, first);
  EXPECT_FALSE(store.newest_below(first).has_value());

  // A host name with quotes is data, never SQL.
  const std::string host = "web-1:8080 'x'); --";
  store.record_apply(host, first, ApplyState::applied, "");
  store.record_apply(host, second, ApplyState::applying, "");
  store.record_apply(host, second, ApplyState::failed, "this host ended while applying it");
  store.record_apply("web-2:8080", second, ApplyState::applied, "");
  const auto records = store.applies_of(host);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].version, first);
  EXPECT_EQ(records[0].state, ApplyState::applied);
  EXPECT_EQ(records[1].version, second);
  EXPECT_EQ(records[1].state, ApplyState::failed);
  EXPECT_EQ(records[1].detail, "this host ended while applying it");

  EXPECT_EQ(store.other_host_failed(second, "web-2:8080", "this host ended while applying it"),
            host);
  EXPECT_FALSE(store.other_host_failed(second, host, "this host ended while applying it"));
  EXPECT_FALSE(store.other_host_failed(second, "web-2:8080", "something else"));

  store.forget_apply(host, first);
  EXPECT_EQ(store.applies_of(host).size(), 1u);
  // A record of a version that is not stored is refused; deleting a version
  // deletes its records.
  EXPECT_THROW(store.record_apply(host, second + 100, ApplyState::applying, ""), ConfigStoreError);
  {
    pqxx::connection admin(url_);
    pqxx::work tx(admin);
    tx.exec_params("DELETE FROM vora_config_versions WHERE version = $1", second);
    tx.commit();
  }
  EXPECT_TRUE(store.applies_of(host).empty());
  EXPECT_TRUE(store.applies_of("web-2:8080").empty());
}

TEST_F(ConfigVersionsTest, VersionsAscendAndTheNewestIsReadBack) {
  ConfigVersionStore store(url_);
  EXPECT_FALSE(store.newest().has_value());
  // Quotes, a semicolon and non-ASCII text are data, never SQL.
  const std::string tricky = R"({"chatbots": {}, "note": "'); DROP TABLE x; -- é"})";
  const auto first = store.publish(R"({"chatbots": {}})", "test");
  const auto second = store.publish(tricky, "test");
  EXPECT_LT(first, second);
  EXPECT_EQ(store.publish(tricky, "again"), second) << "the newest document is not stored twice";
  ConfigVersionStore other(url_);  // a second host creating the table finds it there
  const auto newest = other.newest();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->number, second);
  EXPECT_EQ(newest->document, tricky);
}

TEST_F(ConfigVersionsTest, AnUnreachableDatabaseIsAClearErrorWithoutThePassword) {
  try {
    ConfigVersionStore store("postgresql://vora:s3cret-pw@127.0.0.1:1/none?connect_timeout=2");
    FAIL() << "connected to nothing";
  } catch (const ConfigStoreError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("configuration database: cannot"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
  }
}

TEST_F(ConfigVersionsTest, AListenerIsToldOfPublishedVersionsAndABurstCoalesces) {
  ConfigVersionStore store(url_);
  const std::vector<std::int64_t> woken =
      on_loop([&](asio::io_context&, ConfigVersionListener::RunBlocking run_blocking)
                  -> asio::awaitable<std::vector<std::int64_t>> {
        ConfigVersionListener listener(co_await asio::this_coro::executor, url_, run_blocking);
        std::vector<std::int64_t> seen;
        const auto ignore = [](const std::string&) {};
        // Connecting says "look" at once: nothing was known yet.
        seen.push_back(co_await listener.wait_newer(0, ignore));
        std::int64_t last = 0;
        for (int i = 0; i < 20; ++i) {
          last = store.publish(R"({"chatbots": {}, "n": )" + std::to_string(i) + "}", "burst");
        }
        // Every wake-up gives the highest version told so far, never an older
        // one; the burst was committed before the first wait, so it takes
        // far fewer wake-ups than versions.
        std::int64_t known = 0;
        for (int wakes = 0; known < last && wakes < 20; ++wakes) {
          const std::int64_t told = co_await listener.wait_newer(known, ignore);
          EXPECT_GT(told, known);
          known = told;
          seen.push_back(told);
        }
        EXPECT_EQ(known, last);
        co_return seen;
      });
  ASSERT_GE(woken.size(), 2u);
  EXPECT_EQ(woken[0], 1);
  EXPECT_LT(woken.size(), 21u);
}

TEST_F(ConfigVersionsTest, ACutConnectionIsReportedAndTheListenerCatchesUp) {
  ConfigVersionStore store(url_);
  const auto before = store.publish(R"({"chatbots": {}})", "test");
  std::vector<std::string> reported;
  const auto woken = on_loop(
      [&](asio::io_context&,
          ConfigVersionListener::RunBlocking run_blocking) -> asio::awaitable<std::int64_t> {
        ConfigVersionListener listener(co_await asio::this_coro::executor, url_, run_blocking);
        listener.retry_delay = std::chrono::milliseconds(20);
        const auto report = [&](const std::string& line) { reported.push_back(line); };
        co_await listener.wait_newer(before, report);  // the first connection
        // Cut it from the server side, then publish while it is gone: the
        // notification reaches nobody, the version stays.
        for (const int pid : listeners()) {
          pqxx::connection admin(url_);
          pqxx::work tx(admin);
          tx.exec_params("SELECT pg_terminate_backend($1)", pid);
          tx.commit();
        }
        store.publish(R"({"chatbots": {"late": {"pipeline": null}}})", "test");
        co_return co_await listener.wait_newer(before, report);
      });
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported.front().find("the listening connection was lost"), std::string::npos)
      << reported.front();
  EXPECT_GT(woken, before);
  EXPECT_EQ(store.newest()->document, R"({"chatbots": {"late": {"pipeline": null}}})");
}

}  // namespace
