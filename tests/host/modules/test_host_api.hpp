// The plugin API header of a host of the tests: a module that includes it
// records the API without saying so itself.
#pragma once

#include "vora_plugin/host/module.hpp"

VORA_PLUGIN_DECLARE_HOST_API("test_host", 1, 2);
