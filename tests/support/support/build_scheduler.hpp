// A deterministic scheduler for builds: every build of a scripted plugin that
// uses it suspends on a gate it names, and the test decides which suspended
// build resumes next and how it ends. Everything runs on one io_context, so
// one sequence of decisions is one schedule, replayed exactly by making the
// same decisions again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vora_plugin::testing {

namespace asio = boost::asio;

// How a suspended build ends once it is resumed.
enum class Resumption {
  succeed,        // yields a pipeline
  fail,           // throws a std::runtime_error
  throw_foreign,  // throws a value of a type that is not a std::exception
  yield_null,     // yields no pipeline
};

inline constexpr Resumption kResumptions[] = {Resumption::succeed, Resumption::fail,
                                              Resumption::throw_foreign, Resumption::yield_null};

// One letter per resumption, for schedules written as text.
inline char resumption_letter(Resumption r) {
  switch (r) {
    case Resumption::succeed:
      return '+';
    case Resumption::fail:
      return '!';
    case Resumption::throw_foreign:
      return 'x';
    case Resumption::yield_null:
      return '0';
  }
  return '?';
}

inline Resumption resumption_of(char letter) {
  for (Resumption r : kResumptions) {
    if (resumption_letter(r) == letter) return r;
  }
  throw std::invalid_argument(std::string("no resumption is written '") + letter + "'");
}

// What a scripted build throws for Resumption::throw_foreign.
struct ForeignBuildError {
  int code = 7;
};

class BuildScheduler {
 public:
  // A build held on its gate. `tag` is the test's own: it names, for instance,
  // the operation the build belongs to (-1 until the test sets it).
  struct Held {
    std::string gate;
    int tag = -1;
  };

  explicit BuildScheduler(asio::io_context& io) : io_(io) {}
  BuildScheduler(const BuildScheduler&) = delete;
  BuildScheduler& operator=(const BuildScheduler&) = delete;

  // Suspends the calling build on `gate` until `resume` picks it; yields how
  // the build is to end. A build still held when the scheduler goes is never
  // resumed: its wait is cancelled and the io_context destroys it unrun.
  asio::awaitable<Resumption> hold(std::string gate) {
    auto how = std::make_shared<Resumption>(Resumption::succeed);
    auto timer = std::make_unique<asio::steady_timer>(io_, std::chrono::hours(24));
    asio::steady_timer& wait_on = *timer;
    entries_.push_back(Entry{std::move(timer), Held{std::move(gate)}, how});
    boost::system::error_code ec;
    co_await wait_on.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return *how;
  }

  // The builds held now, in the order they suspended.
  std::size_t held() const noexcept { return entries_.size(); }
  const Held& at(std::size_t index) const { return entries_.at(index).held; }
  Held& at(std::size_t index) { return entries_.at(index).held; }

  // Resumes the build held at `index` with `resumption`, then runs every
  // handler that is ready, so that the build and its caller go on until they
  // suspend again or end.
  void resume(std::size_t index, Resumption resumption) {
    *entries_.at(index).how = resumption;
    // Destroying the timer ends the build's wait.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    settle();
  }

  // Runs every handler that is ready, and those they make ready, without
  // waiting for any gate.
  void settle() {
    io_.restart();
    io_.poll();
  }

 private:
  struct Entry {
    std::unique_ptr<asio::steady_timer> timer;
    Held held;
    std::shared_ptr<Resumption> how;  // shared with the held build
  };

  asio::io_context& io_;
  std::vector<Entry> entries_;
};

}  // namespace vora_plugin::testing
