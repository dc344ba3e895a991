/*
 * Follows log lines to where they end up: in a capture object, on standard error, or nowhere when
 * a sink fails. Two scope guards change state of the whole process, descriptor 2 and the action
 * for SIGPIPE, and put it back in their destructors. The level and the process label are set
 * through static calls and belong to no logger object, so the tests that change them set them back
 * before they end. Text on standard error is checked by reading the pipe put in its place.
 */
#include "vora_plugin/host/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/host/log_capture.hpp"

namespace vora_plugin::host {
namespace {

// Points standard error at a pipe (read back with `drain`), at a pipe whose
// reader is gone, or at nothing, for a scope.
class StderrRedirect {
 public:
  // With `pipe` the text can be read back. With `broken_pipe` a write fails with EPIPE and raises
  // SIGPIPE. With `closed` descriptor 2 is not open, so a write fails with EBADF.
  enum class Target { pipe, broken_pipe, closed };

  explicit StderrRedirect(Target target) {
    // Text still buffered in stdio belongs to the real standard error and must leave before
    // descriptor 2 changes.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (target == Target::closed) {
      ::close(STDERR_FILENO);
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Descriptor 2 is now the one write end left; closing the read end as well makes a pipe
    // without a reader.
    if (target == Target::broken_pipe) {
      ::close(fds[0]);
    } else {
      reader_ = fds[0];
    }
  }

  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (reader_ >= 0) ::close(reader_);
  }

  // A copy would restore and close the same descriptors a second time.
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

  // What was written since the last call.
  std::string drain() {
    // The read end is non-blocking, so an empty pipe makes read return -1 and ends the loop. A
    // blocking read would wait forever, as descriptor 2 keeps the write end open.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader_, buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
    return out;
  }

 private:
  int saved_ = -1;
  int reader_ = -1;
};

// SIGPIPE at its default action, ending the process, whatever it was when the
// test started.
class DefaultSigpipe {
 public:
  // An ignored SIGPIPE is inherited from the parent process and would hide a log call that raises
  // the signal.
  DefaultSigpipe() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGPIPE, &fallback, &saved_);
  }
  ~DefaultSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST(Logger, CaptureRecordsExactLinesFromEveryLogger) {
  LogCapture capture;
  LoggerManager().get_logger("a.b").info("Storing `x`");
  LoggerManager().get_logger().warning("w {not a format}");
  const std::vector<LogRecord> expected = {{"a.b", LogLevel::info, "Storing `x`"},
                                           {"root", LogLevel::warning, "w {not a format}"}};
  EXPECT_EQ(capture.records(), expected);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"INFO Storing `x`", "WARNING w {not a format}"}));
}

TEST(Logger, TheLevelDropsInfoLinesOfEveryLogger) {
  LogCapture capture;
  // Taken before the level changes, to show that a logger already handed out follows the new level
  // too.
  const Logger host = LoggerManager().get_logger("host");
  EXPECT_TRUE(host.enabled(LogLevel::info));
  LoggerManager::set_level(LogLevel::warning);
  EXPECT_FALSE(host.enabled(LogLevel::info)) << "a caller may skip making the line";
  EXPECT_TRUE(host.enabled(LogLevel::warning));
  LoggerManager().get_logger("vora_plugin.pipeline.pipeline_handler").info("dropped");
  host.warning("kept");
  LoggerManager::set_level(LogLevel::info);
  EXPECT_TRUE(host.enabled(LogLevel::info));
  host.info("kept again");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARNING kept", "INFO kept again"}));
}

TEST(Logger, AProcessLabelMarksStandardErrorLinesUntilItIsTakenAway) {
  StderrRedirect err(StderrRedirect::Target::pipe);
  const Logger logger = LoggerManager().get_logger("labelled");
  // The percent sign shows that the label is not read as a printf format.
  LoggerManager::set_process_label("worker 2 pid 100%");
  logger.info("with");
  {
    LogCapture capture;
    logger.info("captured");
    EXPECT_EQ(capture.records(),
              (std::vector<LogRecord>{{"labelled", LogLevel::info, "captured"}}));
  }
  LoggerManager::set_process_label("");
  logger.info("without");
  const std::string out = err.drain();
  EXPECT_NE(out.find(" [worker 2 pid 100%] [labelled] with\n"), std::string::npos) << out;
  // The level stands directly before the logger name, so no label is left between them.
  EXPECT_NE(out.find(" info [labelled] without\n"), std::string::npos) << out;
}

// Three captures begun one after another and ended in every order: each line
// goes to the capture begun last of those alive, and once all have ended, to
// standard error again.
TEST(Logger, CapturesEndInAnyOrder) {
  const Logger logger = LoggerManager().get_logger("nest");
  // next_permutation visits all six orders only when it starts from the sorted one; after 2, 1, 0
  // it returns false and ends the loop.
  std::array<std::size_t, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE("ended in the order " + std::to_string(order[0]) + std::to_string(order[1]) +
                 std::to_string(order[2]));
    StderrRedirect err(StderrRedirect::Target::pipe);
    // Optionals let a capture end by reset() in any order, where plain locals would end in reverse
    // order only.
    std::array<std::optional<LogCapture>, 3> captures;
    std::array<std::vector<std::string>, 3> expected;
    for (auto& capture : captures) capture.emplace();

    auto log_and_check = [&](const std::string& text) {
      logger.info(text);
      // Captures were begun in index order, so the highest living index is the latest. The test
      // comes before the decrement, so the unsigned i runs 2, 1, 0 without wrapping.
      for (std::size_t i = captures.size(); i-- > 0;) {
        if (captures[i]) {
          expected[i].push_back(text);
          break;
        }
      }
      for (std::size_t i = 0; i < captures.size(); ++i) {
        if (captures[i]) {
          EXPECT_EQ(captures[i]->texts(), expected[i]) << "capture " << i;
        }
      }
    };

    log_and_check("all alive");
    for (std::size_t step = 0; step < order.size(); ++step) {
      captures[order[step]].reset();
      log_and_check("after ending " + std::to_string(order[step]));
    }
    const std::string written = err.drain();
    // Four lines are logged per round; three go to captures, and the one after the last reset
    // reaches the pipe.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_NE(written.find("info [nest] after ending " + std::to_string(order[2]) + "\n"),
              std::string::npos)
        << written;
  } while (std::next_permutation(order.begin(), order.end()));
}

// A sink that cannot write or throws never fails the log call nor ends the
// process, and lines reach the sinks again once the trouble is over.
TEST(Logger, FailingSinksNeverFailTheCaller) {
  struct Trouble {
    const char* name;
    std::optional<StderrRedirect::Target> stderr_target;
    bool throwing_sink;
  };
  const Trouble troubles[] = {
      {"standard error closed", StderrRedirect::Target::closed, false},
      {"standard error a pipe without reader", StderrRedirect::Target::broken_pipe, false},
      {"a sink that throws", std::nullopt, true},
      {"a sink that throws, standard error closed", StderrRedirect::Target::closed, true},
      {"a sink that throws, standard error a pipe without reader",
       StderrRedirect::Target::broken_pipe, true},
  };
  const Logger logger = LoggerManager().get_logger("trouble");
  for (const auto& trouble : troubles) {
    SCOPED_TRACE(trouble.name);
    {
      // Declared first and so destroyed last: SIGPIPE keeps its deadly default for as long as
      // standard error is redirected.
      DefaultSigpipe sigpipe_ends_the_process;
      std::optional<StderrRedirect> err;
      if (trouble.stderr_target) err.emplace(*trouble.stderr_target);
      std::optional<FailingLogSink> failing;
      if (trouble.throwing_sink) failing.emplace();
      // Repeated calls show that a sink which failed once does not make a later call fail either.
      for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(logger.info("into the trouble"));
        EXPECT_NO_THROW(logger.warning("into the trouble"));
      }
    }
    LogCapture capture;
    logger.info("back");
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"back"});
  }
}

}  // namespace
}  // namespace vora_plugin::host
