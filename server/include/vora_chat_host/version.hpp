/// @file
/// The version of the plugin API that vora_chat_host offers its modules.
///
/// Its rule: a patch release of the server never changes this API. A minor
/// release may add to it (a new operation, a new field at the end of a record
/// the host makes) and raises the minor version; a major release may change or
/// remove anything. Every declaration of the API lives in an inline namespace
/// named after major.minor (`chat_host::api_v1_2`), and the shared library's
/// SONAME carries the same two numbers, so a module built against another
/// major.minor does not link against this host at load time: it is refused
/// when it is loaded, never later at a call. Rebuild a module for each minor
/// release of the server it runs in.
#pragma once

#include <vora_plugin/host/module.hpp>

/// The API's major version.
#define VORA_CHAT_HOST_API_VERSION_MAJOR 1
/// The API's minor version.
#define VORA_CHAT_HOST_API_VERSION_MINOR 2
/// "major.minor", as messages name the version.
#define VORA_CHAT_HOST_API_VERSION "1.2"

/// Opens the API's inline namespace, inside `namespace chat_host`.
#define VORA_CHAT_HOST_API_BEGIN inline namespace api_v1_2 {
/// Closes what VORA_CHAT_HOST_API_BEGIN opened.
#define VORA_CHAT_HOST_API_END }

// Every module that includes the API records the version it was built
// against, and the server's module loader refuses any it does not offer.
VORA_PLUGIN_DECLARE_HOST_API("vora_chat_host", VORA_CHAT_HOST_API_VERSION_MAJOR,
                             VORA_CHAT_HOST_API_VERSION_MINOR);

namespace chat_host {
/// The plugin API this server offers, as its module loader is told.
inline constexpr vora_plugin::host::HostApi kPluginApi{
    "vora_chat_host", VORA_CHAT_HOST_API_VERSION_MAJOR, VORA_CHAT_HOST_API_VERSION_MINOR};
}  // namespace chat_host
