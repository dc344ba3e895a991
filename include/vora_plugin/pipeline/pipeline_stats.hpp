/// @file
/// Counters of the pipeline handler, for a host's metrics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// A snapshot of the handler's class-wide counters (`PipelineHandler::stats()`).
/// The counters only grow; they are reset only with the registries, by
/// `PipelineHandler::reset_registries_for_testing()`.
struct VORA_PLUGIN_EXPORT PipelineHandlerStats {
  std::uint64_t cache_hits = 0;          ///< hits of `aget_pipeline` and `cached_pipeline`
  std::uint64_t cache_misses = 0;        ///< `aget_pipeline` calls that found no cached pipeline
  std::uint64_t rebuilds_attempted = 0;  ///< rebuilds started by a getter's miss
  std::uint64_t rebuilds_succeeded = 0;  ///< of those, the ones after which the entry was there
  std::uint64_t build_failures = 0;      ///< model builds that raised an error or built nothing
  std::uint64_t discarded_builds = 0;    ///< pipelines built for a configuration that was gone
  std::size_t pipelines_cached = 0;      ///< entries in the pipeline cache now
  std::size_t chatbots_configured = 0;   ///< chatbots with a stored configuration now
};

}  // namespace vora_plugin
