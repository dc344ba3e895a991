// Where the host keeps conversations and user keys, and how the event loop
// reaches it.
//
// The storage is one object of a storage component (SQLite in a data
// directory, the default, or PostgreSQL) seen through the three interfaces the
// host uses. Its operations are synchronous, so they run on a small pool of
// threads of their own; a coroutine of the event loop awaits the result and
// the loop serves others meanwhile.
//
// Both components may be called from any number of threads at once:
// PostgresStorage gives each operation a connection of its pool (sized to the
// thread pool here, so no thread waits for a connection), SqliteStorage takes
// its one connection in turn behind a mutex, so on SQLite the pool's threads
// queue for the database and only keep the waiting off the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vora_plugin/storage/base_anonymizer_storage.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"
#include "vora_plugin/storage/user_key_store.hpp"

namespace chat_host {

// Which database to open. A URL wins over the data directory.
struct StorageOptions {
  std::filesystem::path data_dir;  // SQLite: the file chat.sqlite3 in it, created as needed
  std::optional<std::string> url;  // PostgreSQL: a postgresql:// URL or libpq string
  std::size_t threads = 4;         // the pool's threads (and PostgreSQL connections)
};

// One open storage object through its three faces; the faces share its lifetime.
struct Storage {
  std::shared_ptr<vora_plugin::BaseChatHistoryStorage> chat;
  vora_plugin::BaseAnonymizerStorage* anonymizer = nullptr;
  vora_plugin::storage::UserKeyStore* keys = nullptr;
  std::string description;  // for the log: the backend and where, a password masked
};

// Opens (creating the data directory, the database file and the schema as
// needed) or connects. Throws std::runtime_error with a message fit for the
// operator, never holding a password.
Storage open_storage(const StorageOptions& options);

// `url` with the password of its user-info part, if any, replaced by "****";
// any other text unchanged. For every message that names a database URL.
std::string mask_password(const std::string& url);

class StoragePool {
 public:
  StoragePool(Storage storage, std::size_t threads);
  // Waits for the operations in flight; none start after it begins.
  ~StoragePool();
  StoragePool(const StoragePool&) = delete;
  StoragePool& operator=(const StoragePool&) = delete;

  const Storage& storage() const { return storage_; }

  // Runs `f(storage)` on a pool thread and resumes the awaiting coroutine on
  // its own executor with f's result, or with what f threw. `f` must own what
  // it uses (capture by value): a cancelled coroutine stops waiting, but the
  // call itself always runs to its end.
  //
  // Pass a named lambda (`co_await pool.run(std::move(job))`): GCC 12 copies a
  // lambda temporary of a co_await expression bytewise, which leaves the short
  // strings it captured pointing into the coroutine frame.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&, const Storage&>> run(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&, const Storage&>;
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    // Shared with the pool's thread, which may outlive a cancelled wait.
    struct Call {
      explicit Call(boost::asio::any_io_executor executor) : done_signal(std::move(executor)) {}
      boost::asio::steady_timer done_signal;
      std::optional<Value> value;
      std::exception_ptr error;
      bool done = false;  // touched on the event loop only
    };
    std::decay_t<F> job = std::forward<F>(f);
    auto call = std::make_shared<Call>(co_await boost::asio::this_coro::executor);
    call->done_signal.expires_at(boost::asio::steady_timer::time_point::max());
    boost::asio::post(pool_, [this, call, f = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f(storage_);
          call->value.emplace(true);
        } else {
          call->value.emplace(f(storage_));
        }
      } catch (...) {
        call->error = std::current_exception();
      }
      // Back on the loop, which the timer's pending wait keeps running.
      boost::asio::post(call->done_signal.get_executor(), [call] {
        call->done = true;
        call->done_signal.cancel();
      });
    });
    while (!call->done) {
      auto [ec] =
          co_await call->done_signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
  }

 private:
  Storage storage_;
  boost::asio::thread_pool pool_;
};

}  // namespace chat_host
