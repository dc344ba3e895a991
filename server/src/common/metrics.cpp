/*
 * Counts requests, durations, tokens and connections in memory and writes them as one Prometheus
 * text page. The observing methods look a series up by its labels, start it at zero on first sight
 * and add to it; render walks the same maps and appends to a single string. The pipeline handler's
 * numbers come in as an argument, and the configuration versions through a callback, so both are
 * as fresh as the page. The maps and counters are shared without a lock, so observing and
 * rendering must not overlap on different threads.
 */
#include "common/metrics.hpp"

#include <cstdio>

namespace chat_host {

namespace {

// Escapes the three characters that would break a quoted label value: a backslash or quote gets a
// backslash in front, and a newline becomes the two characters \n. So a"b is written a\"b. Every
// label taken from a string must pass through here.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nine significant digits without trailing zeros: the bounds 0.005 and 10.0 come out as 0.005 and
// 10. The longest result, with sign and exponent, is well under the 32 bytes.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Writes the two header lines of a metric family. Call it once, before the family's samples. The
// help text goes out unescaped, so it must hold no newline or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels`: a label set in braces, or empty.
void sample(std::string& out, const char* name, const std::string& labels, std::uint64_t value) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

// The label is escaped and put together once, without braces, so that render can use it alone or
// in front of other labels. Worker 2 gives worker="2".
Metrics::Metrics(std::string worker)
    : worker_label_(worker.empty() ? std::string() : "worker=\"" + label_value(worker) + "\"") {}

void Metrics::observe_request(std::string_view route, std::string_view method, unsigned status,
                              double seconds) {
  // The key borrows the caller's text. The map's transparent comparison accepts it, so strings are
  // allocated only when the series is new.
  const std::tuple<std::string_view, std::string_view, unsigned> key{route, method, status};
  auto series = requests_.find(key);
  if (series == requests_.end()) {
    series =
        requests_.emplace(std::tuple{std::string(route), std::string(method), status}, 0).first;
  }
  ++series->second;
  // Durations are kept by route alone, so all methods and statuses of a route share one histogram.
  auto it = durations_.find(route);
  if (it == durations_.end()) it = durations_.emplace(std::string(route), Histogram{}).first;
  Histogram& histogram = it->second;
  // Finds the first bound that is not below the time. 0.03 s passes 0.005, 0.01 and 0.025 and
  // stops at index 3, the bound 0.05; exactly 0.05 s lands there too, because a bucket includes
  // its bound.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  // A time above the last bound, 10 s, has no bucket of its own. It still adds to count and sum,
  // and render shows it under +Inf.
  if (bucket < kBuckets.size()) ++histogram.buckets[bucket];
  ++histogram.count;
  histogram.sum += seconds;
}

void Metrics::count_tokens(std::string_view chatbot, std::string_view model, std::int64_t prompt,
                           std::int64_t completion) {
  const std::tuple<std::string_view, std::string_view> key{chatbot, model};
  auto series = tokens_.find(key);
  if (series == tokens_.end()) {
    series =
        tokens_.emplace(std::tuple{std::string(chatbot), std::string(model)}, TokenCounts{}).first;
  }
  // A negative count adds 0. Cast to unsigned as it is, it would add a huge number to a counter
  // that may only grow.
  series->second.prompt += static_cast<std::uint64_t>(prompt > 0 ? prompt : 0);
  series->second.completion += static_cast<std::uint64_t>(completion > 0 ? completion : 0);
}

std::string Metrics::render(const vora_plugin::PipelineHandlerStats& handler) const {
  // What goes first inside a series' braces, and the braces of a series that
  // has no labels of its own.
  const std::string first = worker_label_.empty() ? std::string() : worker_label_ + ",";
  const std::string only = worker_label_.empty() ? std::string() : "{" + worker_label_ + "}";
  std::string out;
  family(out, "http_requests_total", "counter", "HTTP requests answered, by route template.");
  for (const auto& [key, count] : requests_) {
    const auto& [route, method, status] = key;
    out += "http_requests_total{" + first + "route=\"" + label_value(route) + "\",method=\"" +
           label_value(method) + "\",status=\"" + std::to_string(status) + "\"} " +
           std::to_string(count) + "\n";
  }
  family(out, "http_request_duration_seconds", "histogram",
         "Time from a request's complete header to its answer being written.");
  for (const auto& [route, histogram] : durations_) {
    const std::string label = first + "route=\"" + label_value(route) + "\"";
    // The format wants each bucket to include all smaller ones, while the stored buckets are
    // separate: stored 2, 0, 1 is written as 2, 2, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += histogram.buckets[i];
      out += "http_request_duration_seconds_bucket{" + label + ",le=\"" + number(kBuckets[i]) +
             "\"} " + std::to_string(cumulative) + "\n";
    }
    // The +Inf bucket is the total count, which also covers the times beyond the last bound.
    out += "http_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(histogram.count) + "\n";
    out += "http_request_duration_seconds_sum{" + label + "} " + number(histogram.sum) + "\n";
    out += "http_request_duration_seconds_count{" + label + "} " + std::to_string(histogram.count) +
           "\n";
  }

  family(out, "http_connections_refused_total", "counter",
         "Connections answered 503 because every slot was busy.");
  sample(out, "http_connections_refused_total", only, refused_connections_);
  family(out, "http_connections_evicted_total", "counter",
         "Idle connections closed to make room for a new one.");
  sample(out, "http_connections_evicted_total", only, evicted_connections_);
  family(out, "http_connections_open", "gauge", "Connections open now.");
  sample(out, "http_connections_open", only, open_connections_);

  // Two passes over the same map, since the samples of one family must stand together under its
  // header.
  for (const bool prompt : {true, false}) {
    const char* name =
        prompt ? "vora_chat_prompt_tokens_total" : "vora_chat_completion_tokens_total";
    family(out, name, "counter",
           prompt ? "Prompt tokens of chat turns, by chatbot and the model that answered."
                  : "Completion tokens of chat turns, by chatbot and the model that answered.");
    for (const auto& [key, counts] : tokens_) {
      const auto& [chatbot, model] = key;
      out += std::string(name) + "{" + first + "chatbot=\"" + label_value(chatbot) + "\",model=\"" +
             label_value(model) + "\"} " +
             std::to_string(prompt ? counts.prompt : counts.completion) + "\n";
    }
  }

  // The handler's counters have no labels of their own, so a table and one loop write them all. A
  // new counter needs just a row here.
  const struct {
    const char* name;
    const char* help;
    std::uint64_t value;
  } counters[] = {
      {"vora_pipeline_cache_hits_total", "Pipeline look-ups answered from the cache.",
       handler.cache_hits},
      {"vora_pipeline_cache_misses_total", "Pipeline look-ups that found no cached pipeline.",
       handler.cache_misses},
      {"vora_pipeline_rebuilds_attempted_total", "Rebuilds started by a look-up's miss.",
       handler.rebuilds_attempted},
      {"vora_pipeline_rebuilds_succeeded_total", "Rebuilds after which the pipeline was cached.",
       handler.rebuilds_succeeded},
      {"vora_pipeline_build_failures_total", "Model builds that failed or built nothing.",
       handler.build_failures},
      {"vora_pipeline_discarded_builds_total",
       "Pipelines built for a configuration that was replaced meanwhile.",
       handler.discarded_builds},
  };
  for (const auto& counter : counters) {
    family(out, counter.name, "counter", counter.help);
    sample(out, counter.name, only, counter.value);
  }
  // These are gauges, not counters, because their values can go down again.
  family(out, "vora_pipelines_cached", "gauge", "Pipelines in the handler's cache.");
  sample(out, "vora_pipelines_cached", only, handler.pipelines_cached);
  family(out, "vora_chatbots_configured", "gauge", "Chatbots with a stored configuration.");
  sample(out, "vora_chatbots_configured", only, handler.chatbots_configured);
  // Without a reader the two version families are left out entirely, rather than shown as 0. One
  // call supplies both numbers, so they belong to the same moment.
  if (config_versions_) {
    const ConfigVersions versions = config_versions_();
    family(out, "vora_config_version", "gauge",
           "The configuration version this host serves; 0 while it serves its file.");
    sample(out, "vora_config_version", only, static_cast<std::uint64_t>(versions.served));
    family(out, "vora_config_version_published", "gauge",
           "The newest configuration version this host knows was published.");
    sample(out, "vora_config_version_published", only,
           static_cast<std::uint64_t>(versions.published));
  }
  return out;
}

}  // namespace chat_host
