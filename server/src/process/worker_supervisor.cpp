/*
 * Forks a set of worker processes that serve one port, and replaces those that end. run reserves
 * the port, blocks the signals and starts the workers, then loops on poll in a single thread. The
 * loop wakes for signals and child exits through a signalfd, for one-letter reports through a pipe
 * per worker, and for restarts and the kill deadline through the timeout. A Slot carries a
 * worker's state from start to ended and on to its replacement. Once stop has been called there
 * are no more restarts, and the loop runs until the last worker is reaped.
 */
#include "process/worker_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/address_text.hpp"
#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRestartDelay{100};
constexpr milliseconds kLongestRestartDelay{10'000};
// A worker that lived this long before it ended starts the backoff afresh.
constexpr std::chrono::seconds kSteadyLife{30};
// Beyond --shutdown-grace: a worker's plugin cleanup after its connections.
constexpr std::chrono::seconds kCleanupMargin{20};

const vora_plugin::host::Logger& supervisor_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.supervisor");
  return logger;
}

// hold, release and run all take their set from here, so what is blocked in one place is what gets
// unblocked in the other.
sigset_t host_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string errno_text(int error) { return std::system_category().message(error); }

// Closes the descriptor when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so exactly one Fd closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // 0 is a valid descriptor, which is why -1 marks an empty Fd.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A socket bound to host:port, or the errno of the step that failed.
struct Bound {
  Fd socket;
  int error = 0;
};

Bound bind_socket(const boost::asio::ip::tcp::endpoint& endpoint, bool share_port) {
  Bound bound;
  bound.socket = Fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // The options must be set before bind, as they decide whether the bind succeeds. The chain stops
  // at the first failing step, so errno still belongs to that step.
  if (!bound.socket ||
      ::setsockopt(bound.socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (share_port &&
       ::setsockopt(bound.socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(bound.socket.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // errno is saved first, because the close() inside reset() may overwrite it.
    bound.error = errno;
    bound.socket.reset();
  }
  return bound;
}

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    // Null for a number without an abbreviation, and then the number stands alone; 9 reads "signal
    // 9 (SIGKILL)".
    const char* name = sigabbrev_np(number);
    return "was killed by signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

std::string seconds_text(milliseconds delay) {
  char text[32];
  // One decimal is enough for the restart delays: 100 ms gives "0.1 s" and 6400 ms gives "6.4 s".
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(delay.count()) / 1000.0);
  return text;
}

// Keeps references to the options and the worker function, so both must outlive it. Its state
// needs no locks because one thread does all the work.
class Supervisor {
 public:
  Supervisor(const Options& options, const WorkerMain& worker_main)
      : options_(options), worker_main_(worker_main), slots_(options.workers) {
    for (unsigned i = 0; i < slots_.size(); ++i) slots_[i].index = i + 1;
  }

  int run();

 private:
  // One place among the workers. The index stays the same while processes come and go; pid is -1
  // between two of them, and restart_at is set only while a replacement is due.
  struct Slot {
    unsigned index = 0;
    pid_t pid = -1;
    Fd reports;  // the read end of the worker's pipe
    bool listening = false;
    bool ready = false;
    bool first = true;            // of the first start: failing to start stops the host
    bool reload_pending = false;  // asked for while the worker was still starting
    Clock::time_point started;
    std::optional<Clock::time_point> restart_at;
    unsigned quick_exits = 0;  // in a row, each within kSteadyLife of its start
  };

  bool reserve_port();
  bool start(Slot& slot);
  [[noreturn]] void become_worker(Slot& slot, Fd report_end);
  void read_reports(Slot& slot);
  void reap();
  void ended(Slot& slot, int status);
  void stop(const std::string& why, int exit_code);
  void reload(const Slot* except, const std::string& why);
  void ask_reload(Slot& slot);
  int poll_timeout() const;
  void on_timers();
  std::string who(const Slot& slot) const {
    return "Worker " + std::to_string(slot.index) + " (pid " + std::to_string(slot.pid) + ")";
  }
  std::size_t running() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; }));
  }

  const Options& options_;
  const WorkerMain& worker_main_;
  std::vector<Slot> slots_;
  // Keeps the port taken while no worker has it open, so a later replacement can be given the same
  // number, even one the kernel picked.
  Fd reserved_;  // bound with SO_REUSEPORT, never listening
  Fd signals_;
  unsigned short port_ = 0;
  std::string address_;
  // Taken before any fork, so a child can compare it with getppid() and notice that the supervisor
  // has gone.
  pid_t self_ = ::getpid();
  bool announced_ = false;  // the "listening on" line is out
  bool all_ready_logged_ = false;
  bool stopping_ = false;
  int exit_code_ = 0;
  // Set by stop and cleared once SIGKILL has been sent, so that is done a single time.
  std::optional<Clock::time_point> kill_at_;
};

bool Supervisor::reserve_port() {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(options_.host, ec);
  const std::string wanted = address_text(options_.host, options_.port);
  auto refuse = [&](const std::string& reason) {
    std::cerr << "vora_chat_host: cannot listen on " << wanted << ": " << reason << "\n";
    return false;
  };
  if (ec) return refuse(ec.message());
  const boost::asio::ip::tcp::endpoint endpoint(address, options_.port);
  // SO_REUSEPORT alone would join a group that another host of the same
  // user already listens with; a plain bind first finds the port taken, as a
  // single host would. A port the kernel picks is never one in use.
  if (options_.port != 0) {
    // The probe lives only as long as this if statement, so its socket is closed before the shared
    // bind below.
    if (const Bound probe = bind_socket(endpoint, false); probe.error != 0) {
      return refuse(errno_text(probe.error));
    }
  }
  Bound bound = bind_socket(endpoint, true);
  if (bound.error != 0) return refuse(errno_text(bound.error));
  boost::asio::ip::tcp::endpoint local = endpoint;
  // Goes in as the room available and comes back as the size used. With port 0, getsockname is
  // what reveals the port the kernel picked.
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(bound.socket.get(), local.data(), &length) != 0) {
    return refuse(errno_text(errno));
  }
  local.resize(length);
  reserved_ = std::move(bound.socket);
  port_ = local.port();
  address_ = address_text(local);
  return true;
}

int Supervisor::run() {
  if (!reserve_port()) return 1;
  // Children are noticed through the signal descriptor; the host signals are
  // held already.
  sigset_t watched = host_signals();
  // A signalfd delivers only signals that are blocked, and blocking SIGCHLD before the first fork
  // means that no early exit is missed.
  sigaddset(&watched, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  // Non-blocking, because the loop below reads until nothing is left and must not hang there.
  signals_ = Fd(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    std::cerr << "vora_chat_host: cannot watch signals: " << errno_text(errno) << "\n";
    return 1;
  }
  host_log::info(supervisor_logger(),
                 "Starting " + std::to_string(slots_.size()) + " workers on " + address_);
  for (Slot& slot : slots_) {
    if (!start(slot)) {
      // Workers started so far are told to stop, and the loop below still runs to wait for them.
      stop("a worker could not be started", 1);
      break;
    }
  }

  std::vector<pollfd> fds;
  // While serving, the loop goes on even with no worker alive, since restarts may be due. While
  // stopping, it ends with the last worker.
  while (running() > 0 || (!stopping_ && !slots_.empty())) {
    // Rebuilt each turn because pipes come and go with their workers. The signal descriptor is
    // always first, which the code below relies on.
    fds.clear();
    fds.push_back({signals_.get(), POLLIN, 0});
    for (const Slot& slot : slots_) {
      if (slot.reports) fds.push_back({slot.reports.get(), POLLIN, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout());
    if (ready < 0 && errno != EINTR) {
      host_log::warning(supervisor_logger(), "Waiting for workers failed: " + errno_text(errno));
      stop("the supervisor cannot wait for its workers", 1);
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int number = static_cast<int>(info.ssi_signo);
        if (number == SIGCHLD) continue;  // reaped below
        if (number == SIGHUP) {
          reload(nullptr, "Received SIGHUP");
        } else {
          // exit_code_ is still 0 here, so a requested stop counts as success; if a stop is
          // already under way, this call changes nothing.
          stop(number == SIGINT ? "Received SIGINT" : "Received SIGTERM", exit_code_);
        }
      }
    }
    for (Slot& slot : slots_) {
      if (!slot.reports) continue;
      const auto it = std::find_if(fds.begin() + 1, fds.end(),
                                   [&](const pollfd& p) { return p.fd == slot.reports.get(); });
      // Any event counts, not just POLLIN: when a worker dies the pipe may show only POLLHUP, and
      // read_reports then finds its end.
      if (it != fds.end() && it->revents != 0) read_reports(slot);
    }
    // Called every turn and not once per SIGCHLD, because several exits can merge into one pending
    // signal.
    reap();
    // Comes after reap, so a worker that has just been collected is no longer killed for missing
    // the deadline.
    on_timers();
  }
  host_log::info(supervisor_logger(), "All workers stopped; exiting");
  return exit_code_;
}

bool Supervisor::start(Slot& slot) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    host_log::warning(supervisor_logger(), "Cannot make a worker's pipe: " + errno_text(errno));
    return false;
  }
  Fd read_end(pipe_ends[0]);
  // The supervisor's copy closes when start returns. If it stayed open, the pipe would never show
  // its end after the worker's death.
  Fd write_end(pipe_ends[1]);
  // What is buffered would otherwise be written again by the child.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    host_log::warning(supervisor_logger(), "Cannot start a worker: " + errno_text(errno));
    return false;
  }
  if (pid == 0) {
    read_end.reset();
    // Never returns, so everything after this block runs in the supervisor alone.
    become_worker(slot, std::move(write_end));
  }
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  slot.pid = pid;
  slot.reports = std::move(read_end);
  // first and quick_exits are left as they are: they describe the slot's history across processes,
  // not this one process.
  slot.listening = slot.ready = slot.reload_pending = false;
  slot.started = Clock::now();
  slot.restart_at.reset();
  host_log::info(supervisor_logger(), who(slot) + " started");
  return true;
}

// Runs in the forked child and turns it into a worker: drops the inherited descriptors, ties its
// life to the supervisor's, and leaves through std::exit.
void Supervisor::become_worker(Slot& slot, Fd report_end) {
  // What the supervisor holds is none of the worker's business.
  for (Slot& other : slots_) other.reports.reset();
  reserved_.reset();
  signals_.reset();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The supervisor may have died before the line above.
  if (::getppid() != self_) std::_Exit(1);
  // The child inherits the blocked set. SIGCHLD is given back here, but the host signals stay
  // blocked until release_host_signals is called.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_UNBLOCK, &child, nullptr);
  ::fcntl(report_end.get(), F_SETFL, O_NONBLOCK);
  vora_plugin::host::LoggerManager::set_process_label("worker " + std::to_string(slot.index) +
                                                      " pid " + std::to_string(::getpid()));
  const WorkerLink link(slot.index, port_, report_end.get());
  const int code = worker_main_(link);
  // std::exit does not unwind this frame, so report_end stays open during exit handlers and the
  // link's descriptor remains valid for them.
  std::exit(code);
}

// Drains the pipe until it is empty or closed. A report is a single byte, so a read can never
// split one.
void Supervisor::read_reports(Slot& slot) {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(slot.reports.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more for now
    if (n == 0) {       // the worker has gone; reap() says how
      slot.reports.reset();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      switch (buffer[i]) {
        case 'L':
          slot.listening = true;
          // The address goes out only when every worker listens, and announced_ keeps a
          // replacement's report from printing it again.
          if (!announced_ && std::all_of(slots_.begin(), slots_.end(),
                                         [](const Slot& s) { return s.listening; })) {
            announced_ = true;
            // The one line on standard output: a test or a supervisor reads the port here.
            std::cout << "listening on " << address_ << std::endl;
          }
          break;
        case 'R':
          slot.ready = true;
          host_log::info(supervisor_logger(), who(slot) + " is ready");
          if (!all_ready_logged_ &&
              std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; })) {
            all_ready_logged_ = true;
            host_log::info(supervisor_logger(),
                           "All " + std::to_string(slots_.size()) + " workers are ready");
          }
          // Sends the reload that was asked for while this worker was still starting.
          if (slot.reload_pending) ask_reload(slot);
          break;
        case 'F':
          // The reporting worker has applied the reload itself, so only the others are asked.
          reload(&slot, who(slot) + " applied POST /admin/reload");
          break;
        default:
          break;
      }
    }
  }
}

void Supervisor::reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    // 0 means that children remain but none has ended, and -1 that there are none or the call
    // failed; either way there is nothing to collect.
    if (pid <= 0) return;
    for (Slot& slot : slots_) {
      if (slot.pid == pid) ended(slot, status);
    }
  }
}

// Decides what follows a worker's end: nothing while stopping, a stop of the host if the first
// start failed, otherwise a delayed restart. The order matters: the last reports can still set
// ready, and the log text needs the pid before it is cleared.
void Supervisor::ended(Slot& slot, int status) {
  // A last report (a reload to pass on) may still be in the pipe.
  if (slot.reports) read_reports(slot);
  slot.reports.reset();
  const std::string what = who(slot) + " " + describe_exit(status);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool was_ready = slot.ready;
  slot.pid = -1;
  slot.listening = slot.ready = slot.reload_pending = false;
  if (stopping_) {
    // One worker that ends badly during the stop makes the whole host exit with 1.
    if (!clean) exit_code_ = 1;
    host_log::info(supervisor_logger(), what);
    return;
  }
  if (slot.first && !was_ready) {
    host_log::warning(supervisor_logger(), what + " while the host was starting");
    stop("A worker could not start", 1);
    return;
  }
  slot.first = false;
  const auto now = Clock::now();
  // Any exit while serving leads to a replacement, even one with status 0. A life of 30 s or more
  // sets the count back to 0.
  slot.quick_exits = now - slot.started < kSteadyLife ? slot.quick_exits + 1 : 0;
  // The delay doubles with each quick exit in a row: 0.1 s, 0.2 s, 0.4 s, up to 6.4 s for the
  // seventh. The eighth would give 12.8 s and is held at 10 s; the cap of 7 also keeps the shift
  // small.
  const unsigned doublings = std::min(slot.quick_exits > 0 ? slot.quick_exits - 1 : 0u, 7u);
  const milliseconds delay = std::min(kLongestRestartDelay, kFirstRestartDelay * (1u << doublings));
  slot.restart_at = now + delay;
  host_log::warning(supervisor_logger(),
                    what + "; starting a replacement in " + seconds_text(delay));
}

void Supervisor::stop(const std::string& why, int exit_code) {
  // The first call wins: a second signal changes neither the exit code nor the deadline.
  if (stopping_) return;
  stopping_ = true;
  exit_code_ = exit_code;
  host_log::info(supervisor_logger(), why + ": stopping " + std::to_string(running()) + " workers");
  for (Slot& slot : slots_) {
    // Cancels a replacement that is due, so poll_timeout no longer wakes for it.
    slot.restart_at.reset();
    if (slot.pid > 0) ::kill(slot.pid, SIGTERM);
  }
  // With a grace of 10 s, workers still alive after 30 s are killed.
  kill_at_ = Clock::now() + options_.shutdown_grace + kCleanupMargin;
}

void Supervisor::reload(const Slot* except, const std::string& why) {
  if (stopping_) return;
  // The excepted worker is always counted in running(), because ended clears the pid only after it
  // has read the last reports.
  const std::size_t others = running() - (except != nullptr ? 1 : 0);
  host_log::info(supervisor_logger(),
                 why + ": reloading " +
                     (except != nullptr ? "the other " + std::to_string(others) + " workers"
                                        : "every worker"));
  for (Slot& slot : slots_) {
    // Skipping empty slots is essential: their pid is -1, and kill() with -1 signals every process
    // it is allowed to.
    if (&slot == except || slot.pid <= 0) continue;
    // A worker still starting ignores SIGHUP; it gets one once it is ready.
    if (slot.ready) {
      ask_reload(slot);
    } else {
      slot.reload_pending = true;
    }
  }
}

void Supervisor::ask_reload(Slot& slot) {
  // Requests made during a start share this one flag, so together they lead to a single SIGHUP.
  slot.reload_pending = false;
  ::kill(slot.pid, SIGHUP);
}

int Supervisor::poll_timeout() const {
  std::optional<Clock::time_point> next = kill_at_;
  for (const Slot& slot : slots_) {
    if (slot.restart_at && (!next || *slot.restart_at < *next)) next = slot.restart_at;
  }
  // Nothing is due, so poll waits without limit until a signal or a report arrives.
  if (!next) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until the
  // deadline.
  const auto wait = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
  // A deadline already past gives 0. One more than a minute away just wakes the loop early, and
  // the wait is worked out again.
  return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

void Supervisor::on_timers() {
  const auto now = Clock::now();
  if (stopping_) {
    if (kill_at_ && now >= *kill_at_) {
      // Without this the past deadline would keep the poll timeout at 0 and the kill would repeat
      // every turn.
      kill_at_.reset();
      for (const Slot& slot : slots_) {
        if (slot.pid <= 0) continue;
        host_log::warning(supervisor_logger(), who(slot) + " did not stop in time; killing it");
        ::kill(slot.pid, SIGKILL);
        exit_code_ = 1;
      }
    }
    return;
  }
  for (Slot& slot : slots_) {
    if (!slot.restart_at || now < *slot.restart_at) continue;
    if (!start(slot)) {
      // Out of processes, say: try again later rather than stop serving.
      slot.quick_exits = std::min(slot.quick_exits + 1, 7u);
      // A failed fork or pipe waits the full 10 s, whatever the count of quick exits says.
      slot.restart_at = now + kLongestRestartDelay;
    }
  }
}

}  // namespace

// Changes the calling thread's mask, which threads and children made afterwards inherit, so it
// belongs before they are made. Signals that arrive meanwhile stay pending.
void hold_host_signals() {
  const sigset_t set = host_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// A signal held until now is delivered at once, so its handling must be in place first: by default
// each of the three ends the process.
void release_host_signals() {
  const sigset_t set = host_signals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Sends one letter to read_reports, which acts on L, R and F and ignores others.
void WorkerLink::report(char what) const noexcept {
  // One byte is written whole or not at all; a full pipe or a supervisor
  // that is gone costs the report, never the worker.
  while (::write(report_fd_, &what, 1) < 0 && errno == EINTR) {
  }
}

// Returns in the supervisor process only; a worker exits inside become_worker. The result is 1 if
// the port or the signal descriptor could not be had.
int run_workers(const Options& options, const WorkerMain& worker_main) {
  return Supervisor(options, worker_main).run();
}

}  // namespace chat_host
