/*
 * Keeps configuration versions in PostgreSQL and tells hosts when a new one is published. The
 * store runs each operation as a transaction on one connection behind a mutex, and tries once more
 * when that connection breaks. Publishing inserts a row and sends a notification in the same
 * transaction. The listener has a connection of its own, opened off the event loop, and waits on
 * the loop for its socket to become readable. It yields only a number; the document itself is read
 * through the store.
 */
#include "config_sync/config_versions.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <exception>
#include <pqxx/pqxx>
#include <utility>

namespace chat_host {

namespace {

// publish notifies on this channel and Receiver listens on it. Hosts built with different names
// would not hear each other.
constexpr const char* kChannel = "vora_config_versions";

// version_of reads the columns by position, so this query and the next two must keep the order
// version, document, base_dir.
constexpr const char* kNewest =
    "SELECT version, document, base_dir FROM vora_config_versions ORDER BY version DESC LIMIT 1";
// Strictly below the given number, so passing the version just read steps down to the one before
// it.
constexpr const char* kNewestBelow =
    "SELECT version, document, base_dir FROM vora_config_versions WHERE version < $1 "
    "ORDER BY version DESC LIMIT 1";
constexpr const char* kVersion =
    "SELECT version, document, base_dir FROM vora_config_versions WHERE version = $1";
// The left join keeps versions that no host has recorded; their joined state is null, matches no
// filter and gives three counts of 0. Grouping by the primary key is enough for the other columns
// of v to be selected. The list method reads the columns by position.
constexpr const char* kList = R"sql(
SELECT v.version, v.publisher, extract(epoch FROM v.published_at)::BIGINT, v.base_dir,
       octet_length(v.document),
       count(*) FILTER (WHERE a.state = 'applied'),
       count(*) FILTER (WHERE a.state = 'failed'),
       count(*) FILTER (WHERE a.state = 'applying')
FROM vora_config_versions v LEFT JOIN vora_config_applied a ON a.version = v.version
WHERE v.version < $1
GROUP BY v.version ORDER BY v.version DESC LIMIT $2
)sql";

// Looks at the first row only; the queries it serves return at most one. No row means no such
// version, which is not an error.
std::optional<ConfigVersion> version_of(const pqxx::result& rows) {
  if (rows.empty()) return std::nullopt;
  return ConfigVersion{rows[0][0].as<std::int64_t>(), rows[0][1].as<std::string>(),
                       rows[0][2].as<std::string>()};
}

// libpq ends its messages with a newline.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The database hands out the numbers. They rise, but an insert that is rolled back leaves a gap,
// so nothing may count on version n + 1 existing.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS vora_config_versions (
  version BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  document TEXT NOT NULL,
  published_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  publisher TEXT NOT NULL)
)sql";

// Tables made before versions recorded their base get the column, empty.
constexpr const char* kAddBaseDir =
    "ALTER TABLE vora_config_versions ADD COLUMN IF NOT EXISTS base_dir TEXT NOT NULL DEFAULT ''";

// The primary key is what record_apply's ON CONFLICT relies on: one row for each host and version.
// Deleting a version also deletes what hosts recorded about it. The allowed states must match
// apply_state_name.
constexpr const char* kCreateApplied = R"sql(
CREATE TABLE IF NOT EXISTS vora_config_applied (
  host TEXT NOT NULL,
  version BIGINT NOT NULL REFERENCES vora_config_versions (version) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('applying', 'applied', 'failed')),
  detail TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (host, version))
)sql";

// libpq's messages name the server and the user, never the password; the URL
// itself is never part of a message.
std::string failure(const char* what, const std::exception& e) {
  const std::string reason = trimmed(e.what());
  // wait_newer looks for this opening to tell whether a message already names the database, so the
  // two texts must change together.
  return std::string("configuration database: cannot ") + what + ": " + reason;
}

std::unique_ptr<pqxx::connection> open_connection(const std::string& url) {
  return std::make_unique<pqxx::connection>(url);
}

}  // namespace

// The connection is null until the first use and again after a break; with_connection opens it
// when needed.
struct ConfigVersionStore::Database {
  std::unique_ptr<pqxx::connection> connection;
};

// Runs the work on the shared connection and returns its result. A broken connection is dropped
// and the work run once more from the start on a new one, so the work must begin its own
// transaction and keep nothing from the first try. Failures leave as ConfigStoreError.
template <class Work>
auto ConfigVersionStore::with_connection(const char* what, Work&& work) {
  // Held during the work and the second try, so calls from several threads take turns. Work that
  // called the store again would block itself.
  std::lock_guard lock(mutex_);
  for (int attempt = 0;; ++attempt) {
    try {
      if (!db_->connection || !db_->connection->is_open()) {
        db_->connection = open_connection(url_);
      }
      return work(*db_->connection);
    } catch (const pqxx::broken_connection& e) {
      db_->connection.reset();
      // Attempt 0 falls through to a second try at once, without a pause; attempt 1 gives up.
      if (attempt == 1) throw ConfigStoreError(failure(what, e));
    } catch (const std::exception& e) {
      // Other errors, such as a rejected statement, are not tried again, and the connection is
      // kept.
      throw ConfigStoreError(failure(what, e));
    }
  }
}

ConfigVersionStore::ConfigVersionStore(std::string url)
    : url_(std::move(url)), db_(std::make_unique<Database>()) {
  // Connects right away, so constructing the store throws ConfigStoreError when the database
  // cannot be reached or the tables cannot be made.
  with_connection("create the configuration table", [](pqxx::connection& connection) {
    pqxx::work tx(connection);
    // Hosts starting together may race to create the table; the lock makes
    // the second wait and then find it there.
    tx.exec("SET LOCAL client_min_messages = warning");  // no notice that it exists
    tx.exec("SELECT pg_advisory_xact_lock(7630627)");    // the table's creation
    // The order matters: the column is added to the versions table, and the applied table refers
    // to it, so that table must exist first.
    tx.exec(kCreateTable);
    tx.exec(kAddBaseDir);
    tx.exec(kCreateApplied);
    tx.commit();
    return 0;
  });
}

ConfigVersionStore::~ConfigVersionStore() = default;

std::optional<ConfigVersion> ConfigVersionStore::newest() {
  return with_connection("read the newest configuration", [](pqxx::connection& connection) {
    // Nothing is written, so the transaction may end without a commit.
    pqxx::read_transaction tx(connection);
    return version_of(tx.exec(kNewest));
  });
}

std::optional<ConfigVersion> ConfigVersionStore::newest_below(std::int64_t below) {
  return with_connection("read a configuration version", [below](pqxx::connection& connection) {
    pqxx::read_transaction tx(connection);
    return version_of(tx.exec_params(kNewestBelow, below));
  });
}

std::optional<ConfigVersion> ConfigVersionStore::version(std::int64_t number) {
  return with_connection("read a configuration version", [number](pqxx::connection& connection) {
    pqxx::read_transaction tx(connection);
    return version_of(tx.exec_params(kVersion, number));
  });
}

// Newest first and strictly below the given number, which allows paging: with versions 1 to 5,
// below 6 and limit 2 give 5 and 4, and then below 4 gives 3 and 2.
std::vector<VersionSummary> ConfigVersionStore::list(std::int64_t below, int limit) {
  return with_connection("list the configuration versions", [&](pqxx::connection& connection) {
    pqxx::read_transaction tx(connection);
    const pqxx::result rows = tx.exec_params(kList, below, limit);
    std::vector<VersionSummary> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      // The positions follow the columns of kList; a change to either needs the same change in the
      // other.
      out.push_back({row[0].as<std::int64_t>(), row[1].as<std::string>(), row[2].as<std::int64_t>(),
                     row[3].as<std::string>(), row[4].as<std::int64_t>(), row[5].as<std::int64_t>(),
                     row[6].as<std::int64_t>(), row[7].as<std::int64_t>()});
    }
    return out;
  });
}

// These names are stored in the table. A new state also needs the table's CHECK and the reading in
// applies_of to know it.
const char* apply_state_name(ApplyState state) noexcept {
  switch (state) {
    case ApplyState::applying:
      return "applying";
    case ApplyState::applied:
      return "applied";
    case ApplyState::failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

// Keeps only the latest state of a host for a version: a second call replaces the state, detail
// and time of the first. The version must exist in the versions table, or the foreign key rejects
// the row.
void ConfigVersionStore::record_apply(const std::string& host, std::int64_t version,
                                      ApplyState state, const std::string& detail) {
  with_connection("record what this host did with a configuration version",
                  [&](pqxx::connection& connection) {
                    pqxx::work tx(connection);
                    tx.exec_params(
                        "INSERT INTO vora_config_applied (host, version, state, detail) "
                        "VALUES ($1, $2, $3, $4) ON CONFLICT (host, version) DO UPDATE SET "
                        "state = EXCLUDED.state, detail = EXCLUDED.detail, updated_at = now()",
                        host, version, std::string(apply_state_name(state)), detail);
                    tx.commit();
                    return 0;
                  });
}

// Deleting a record that does not exist is no error.
void ConfigVersionStore::forget_apply(const std::string& host, std::int64_t version) {
  with_connection(
      "record what this host did with a configuration version", [&](pqxx::connection& connection) {
        pqxx::work tx(connection);
        tx.exec_params("DELETE FROM vora_config_applied WHERE host = $1 AND version = $2", host,
                       version);
        tx.commit();
        return 0;
      });
}

std::vector<ApplyRecord> ConfigVersionStore::applies_of(const std::string& host) {
  return with_connection(
      "read what this host did with configuration versions", [&](pqxx::connection& connection) {
        pqxx::read_transaction tx(connection);
        const pqxx::result rows = tx.exec_params(
            "SELECT version, state, detail FROM vora_config_applied WHERE host = $1 "
            "ORDER BY version",
            host);
        std::vector<ApplyRecord> records;
        for (const auto& row : rows) {
          const std::string state = row[1].as<std::string>();
          // Text that is neither applying nor applied is read as failed.
          records.push_back({row[0].as<std::int64_t>(),
                             state == "applying"  ? ApplyState::applying
                             : state == "applied" ? ApplyState::applied
                                                  : ApplyState::failed,
                             row[2].as<std::string>()});
        }
        return records;
      });
}

// Finds another host that failed on this version with exactly the same detail, and returns the
// first by name. The texts are compared whole, so a detail that differs in one character does not
// match.
std::optional<std::string> ConfigVersionStore::other_host_failed(std::int64_t version,
                                                                 const std::string& host,
                                                                 const std::string& detail) {
  return with_connection(
      "read what hosts did with a configuration version", [&](pqxx::connection& connection) {
        pqxx::read_transaction tx(connection);
        const pqxx::result rows = tx.exec_params(
            "SELECT host FROM vora_config_applied WHERE version = $1 AND host <> $2 AND "
            "state = 'failed' AND detail = $3 ORDER BY host LIMIT 1",
            version, host, detail);
        if (rows.empty()) return std::optional<std::string>();
        return std::optional<std::string>(rows[0][0].as<std::string>());
      });
}

// Compares with the newest version only: publishing A twice gives one version, while A, B, A gives
// three. The base directory counts as well, so the same document with another base is a new
// version.
std::int64_t ConfigVersionStore::publish(const std::string& document, const std::string& publisher,
                                         const std::string& base_dir) {
  return with_connection("publish the configuration", [&](pqxx::connection& connection) {
    pqxx::work tx(connection);
    // Publishers take turns, so that one that repeats the newest document
    // (every worker of a host passing on one reload, say) sees it.
    tx.exec("SELECT pg_advisory_xact_lock(7630628)");
    // Compared where it is stored: a large document is not read back.
    const pqxx::result newest = tx.exec_params(
        "SELECT version, document = $1 AND base_dir = $2 FROM vora_config_versions "
        "ORDER BY version DESC LIMIT 1",
        document, base_dir);
    // The repeated document keeps its number and no notification is sent. Ending the transaction
    // releases the lock for the next publisher.
    if (!newest.empty() && newest[0][1].as<bool>()) {
      tx.commit();
      return newest[0][0].as<std::int64_t>();
    }
    const std::int64_t version =
        tx.exec_params1(
              "INSERT INTO vora_config_versions (document, publisher, base_dir) "
              "VALUES ($1, $2, $3) RETURNING version",
              document, publisher, base_dir)[0]
            .as<std::int64_t>();
    // PostgreSQL delivers the notification only when the transaction commits, so a host that hears
    // of the version can already read its row, and a rollback announces nothing.
    tx.exec_params("SELECT pg_notify($1, $2)", std::string(kChannel), std::to_string(version));
    tx.commit();
    return version;
  });
}

// The listening connection, its socket as the loop sees it, and the highest
// version it was told of since the last wait returned.
struct ConfigVersionListener::Connection {
  // Called by the connection from within get_notifs. It only raises a number, so several
  // notifications that arrive together leave just the highest.
  class Receiver final : public pqxx::notification_receiver {
   public:
    Receiver(pqxx::connection& connection, std::int64_t& highest)
        : pqxx::notification_receiver(connection, kChannel), highest_(highest) {}
    void operator()(const std::string& payload, int) override {
      std::int64_t version = 0;
      // The number counts only if it takes up the whole payload, which is why the end pointer is
      // compared as well.
      const auto [end, ec] =
          std::from_chars(payload.data(), payload.data() + payload.size(), version);
      // Anyone allowed to NOTIFY may send any text: one that is no version
      // still means "look", as a version we do not know of would.
      highest_ = std::max(highest_, ec == std::errc() && end == payload.data() + payload.size()
                                        ? version
                                        : highest_ + 1);
    }

   private:
    std::int64_t& highest_;
  };

  // Connecting and sending LISTEN both wait for the server, so this constructor belongs on the
  // blocking pool. It throws if either fails.
  explicit Connection(const std::string& url) : db(open_connection(url)) {
    receiver = std::make_unique<Receiver>(*db, highest);  // sends LISTEN
  }
  ~Connection() {
    // The descriptor is libpq's; the loop's copy is a duplicate.
    receiver.reset();
  }

  // Declared before the receiver and so destroyed after it, as the receiver unregisters from this
  // connection. The number below also comes first, because the receiver holds a reference to it.
  std::unique_ptr<pqxx::connection> db;
  std::int64_t highest = 0;
  std::unique_ptr<Receiver> receiver;
  // Empty until connect fills it in on the loop.
  std::optional<boost::asio::posix::stream_descriptor> socket;
};

ConfigVersionListener::ConfigVersionListener(boost::asio::any_io_executor executor, std::string url,
                                             RunBlocking run_blocking)
    : executor_(std::move(executor)),
      url_(std::move(url)),
      run_blocking_(std::move(run_blocking)) {}

ConfigVersionListener::~ConfigVersionListener() = default;

// Sets the flag first, so that the resumed coroutine sees it, then cancels whichever wait is
// pending. A connection attempt already running on the pool is not cut short.
void ConfigVersionListener::stop() {
  stopped_ = true;
  if (retry_) retry_->cancel();
  if (connection_ && connection_->socket) connection_->socket->cancel();
}

// Builds the connection on the pool and then attaches its socket to the loop. The work writes into
// this coroutine's own variable, which stays alive because the coroutine is suspended until the
// work is done.
boost::asio::awaitable<void> ConfigVersionListener::connect() {
  std::unique_ptr<Connection> fresh;
  std::string url = url_;
  std::function<void()> work = [&fresh, url] { fresh = std::make_unique<Connection>(url); };
  co_await run_blocking_(std::move(work));
  // The stream descriptor closes what it holds, and libpq closes its own socket. With a duplicate
  // each side closes its own descriptor.
  const int descriptor = ::dup(fresh->db->sock());
  if (descriptor < 0) throw ConfigStoreError("configuration database: cannot watch the connection");
  fresh->socket.emplace(executor_, descriptor);
  // Set last, so a non-null connection_ is one that listens and has a socket. After a failure
  // above it stays null and wait_newer tries again.
  connection_ = std::move(fresh);
}

// Returns a number above the known one as a sign to read the store. Each round connects if needed,
// collects what has arrived and otherwise waits for the socket. Database trouble is reported
// through on_disconnect and retried; stop ends the wait with operation_aborted.
boost::asio::awaitable<std::int64_t> ConfigVersionListener::wait_newer(
    std::int64_t known, const std::function<void(const std::string&)>& on_disconnect) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // The pause between failed attempts doubles up to 5 seconds, so 3000 ms is followed by 5000 ms,
  // not 6000. It is local, so each call starts again from retry_delay.
  auto delay = retry_delay;
  for (;;) {
    if (stopped_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!connection_) {
      // Filled in the handler and dealt with after it, since co_await is not allowed inside a
      // catch block.
      std::string problem;
      try {
        co_await connect();
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (!problem.empty()) {
        // Errors raised by connect itself already name the database; those from libpq get the
        // opening added.
        on_disconnect(problem.rfind("configuration database", 0) == 0
                          ? problem
                          : "configuration database: cannot listen: " + problem);
        // A member, so that stop can end the pause early.
        if (!retry_) retry_.emplace(executor_);
        retry_->expires_after(delay);
        auto [ec] = co_await retry_->async_wait(use_tuple);
        if (ec || stopped_)
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        delay = std::min(delay * 2, std::chrono::milliseconds(5000));
        continue;
      }
      delay = retry_delay;
      // Whatever was published before we listened, or while we were away, is
      // read now.
      co_return known + 1;
    }
    Connection& current = *connection_;
    std::string lost;
    try {
      // Comes before the wait on the socket: a notification that libpq has already read would not
      // make the socket readable again.
      current.db->get_notifs();  // reads what arrived, without blocking
    } catch (const std::exception& e) {
      lost = e.what();
    }
    if (lost.empty() && !current.db->is_open()) lost = "the server closed it";
    // With 6 known and 7, 8 and 9 announced, the result is 9. An announcement of 6 or less, such
    // as one for a version this host already serves, lets the wait go on.
    if (lost.empty() && current.highest > known) {
      const std::int64_t highest = current.highest;
      current.highest = 0;
      co_return highest;
    }
    if (lost.empty()) {
      // Only waits for data and reads none of it; get_notifs does that in the next round.
      auto [ec] = co_await current.socket->async_wait(
          boost::asio::posix::descriptor_base::wait_read, use_tuple);
      if (ec == boost::asio::error::operation_aborted || stopped_) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      if (!ec) continue;
      lost = ec.message();
    }
    on_disconnect("configuration database: the listening connection was lost: " +
                  trimmed(std::move(lost)));
    // The next round connects anew, at once for the first attempt, and then returns so that the
    // caller reads the store.
    connection_.reset();
  }
}

}  // namespace chat_host
