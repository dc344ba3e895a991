/// @file
/// The host's pipeline type: what a pipeline-builder plugin builds. The library
/// stores, hands out and drops pipelines; it never calls, copies or compares one.
#pragma once

#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin::host {

class VORA_PLUGIN_EXPORT Pipeline : public HostObject {
 public:
  VORA_CLASS(Pipeline, "vora_pipeline.pipeline.pipeline", HostObject)
};

}  // namespace vora_plugin::host
