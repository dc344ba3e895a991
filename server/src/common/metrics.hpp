// The host's metrics in the Prometheus text exposition format (version 0.0.4).
//
// Requests are counted by route template, method and status, and timed by
// route template; a route template (`/chatbots/{chatbot}`), never the raw
// path, keeps the number of series bounded whatever clients send. The
// pipeline handler's own counters are read when the page is rendered.
//
// A worker of several (--workers) puts its number in a `worker` label on every
// series: each process counts its own requests, and series of different
// processes must never share a name and labels, or their counters would look
// like one counter that keeps resetting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "vora_plugin/pipeline/pipeline_stats.hpp"

namespace chat_host {

class Metrics {
 public:
  // `worker` empty: one process serves, and no series has a worker label.
  explicit Metrics(std::string worker = {});

  void observe_request(std::string_view route, std::string_view method, unsigned status,
                       double seconds);
  void count_refused_connection() noexcept { ++refused_connections_; }
  void count_evicted_connection() noexcept { ++evicted_connections_; }
  void set_open_connections(std::size_t open) noexcept { open_connections_ = open; }
  // Tokens of a chat turn, by the chatbot and the model that answered: ids
  // from the configuration, never a user's or a key's, so the series stay
  // bounded by what is configured.
  void count_tokens(std::string_view chatbot, std::string_view model, std::int64_t prompt,
                    std::int64_t completion);

  // For a host that follows configuration versions: reads the version it
  // serves and the newest it knows was published, when the page is rendered.
  struct ConfigVersions {
    std::int64_t served = 0;
    std::int64_t published = 0;
  };
  void follow_config_versions(std::function<ConfigVersions()> read) {
    config_versions_ = std::move(read);
  }

  std::string render(const vora_plugin::PipelineHandlerStats& handler) const;

 private:
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1.0,  2.5,   5.0,  10.0};
  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };

  std::string worker_label_;  // `worker="k"`, or empty
  // Transparent: a request that adds to a known series allocates nothing.
  std::map<std::tuple<std::string, std::string, unsigned>, std::uint64_t, std::less<>> requests_;
  std::map<std::string, Histogram, std::less<>> durations_;
  struct TokenCounts {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
  };
  std::map<std::tuple<std::string, std::string>, TokenCounts, std::less<>> tokens_;
  std::uint64_t refused_connections_ = 0;
  std::uint64_t evicted_connections_ = 0;
  std::size_t open_connections_ = 0;
  std::function<ConfigVersions()> config_versions_;
};

}  // namespace chat_host
