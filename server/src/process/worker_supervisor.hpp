// --workers N: N processes serving one port, started and stopped together.
//
// The library's registries (plugins, classes, the handler's caches) are per
// process, so more cores mean more processes, each with its own io_context,
// PipelineHandler and plugins; threads would share what must not be shared.
//
// The supervisor (the process started) reserves the port first: it binds a
// socket with SO_REUSEPORT and never listens on it, so a port that cannot be
// had is reported at once, and port 0 becomes the port the kernel picked. Each
// worker then listens on that port with SO_REUSEPORT and the kernel spreads
// new connections among the listening workers, one accept queue each. The
// supervisor's socket holds the port while a worker is replaced; being in no
// accept queue, it receives no connection.
//
// Each worker has a pipe to the supervisor on which it says when it listens,
// when it is ready, and when POST /admin/reload applied a configuration in it
// (the supervisor then sends SIGHUP to the others). The supervisor
//   - prints the one "listening on ADDRESS" line once every worker listens;
//   - forwards SIGHUP to every worker, to one still starting once it is ready;
//   - on SIGINT or SIGTERM sends SIGTERM to every worker, waits for all of
//     them (each drains and cleans up as a single host does), then exits;
//     a worker still running after --shutdown-grace plus a margin is killed;
//   - replaces a worker that ends while the host serves, whatever the reason,
//     after a wait that doubles, from 0.1 s up to 10 s, while replacements
//     keep ending within 30 s of their start; a worker of the first start
//     that ends before it is ready stops the host (exit code 1), as a single
//     host that cannot start does.
// A worker gets SIGTERM when the supervisor dies (PR_SET_PDEATHSIG), so no
// worker outlives it.
#pragma once

#include <functional>
#include <string>

#include "common/command_line.hpp"

namespace chat_host {

// From the first line of main until the process that serves has its signal
// handlers, SIGINT, SIGTERM and SIGHUP are held (blocked): one that arrives
// in between is delivered when they are released, never lost or fatal.
void hold_host_signals();
void release_host_signals();

// One worker's place among the others and its line to the supervisor. The
// reports never block and never fail the worker: a supervisor that is gone
// means the worker is about to be stopped anyway.
class WorkerLink {
 public:
  WorkerLink(unsigned index, unsigned short port, int report_fd)
      : index_(index), port_(port), report_fd_(report_fd) {}

  unsigned index() const { return index_; }  // 1..N, kept by a replacement
  std::string name() const { return std::to_string(index_); }
  unsigned short port() const { return port_; }  // the port the supervisor reserved

  void listening() const noexcept { report('L'); }  // the worker's socket listens
  void ready() const noexcept { report('R'); }      // its pipelines are built
  void reloaded() const noexcept { report('F'); }   // POST /admin/reload applied here

 private:
  void report(char what) const noexcept;

  unsigned index_;
  unsigned short port_;
  int report_fd_;
};

// The body of one worker process; returns its exit code.
using WorkerMain = std::function<int(const WorkerLink& worker)>;

// Runs `options.workers` workers (see above) and returns the host's exit
// code. In each worker process it calls `worker_main` and exits with what it
// returns; it returns only in the supervisor. Expects host signals held.
int run_workers(const Options& options, const WorkerMain& worker_main);

}  // namespace chat_host
