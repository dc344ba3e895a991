# Included by server/CMakeLists.txt.

# The plugin API (include/vora_chat_host/): what the host and its modules
# share, one copy in the process like vora_plugin's own registries. It is
# installed with its headers and a CMake package (vora_chat_host::plugin_api)
# for modules built outside this tree. Only the API is exported
# (VORA_CHAT_HOST_EXPORT); its version (version.hpp) names the SONAME, so a
# change of it configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/include/vora_chat_host/version.hpp)
file(STRINGS include/vora_chat_host/version.hpp chat_host_api_version_lines
     REGEX "^#define VORA_CHAT_HOST_API_VERSION_(MAJOR|MINOR) [0-9]+$")
foreach(line IN LISTS chat_host_api_version_lines)
  string(REGEX MATCH "(MAJOR|MINOR) ([0-9]+)$" _ "${line}")
  set(CHAT_HOST_API_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(CHAT_HOST_API_VERSION ${CHAT_HOST_API_VERSION_MAJOR}.${CHAT_HOST_API_VERSION_MINOR})
add_library(vora_chat_host_plugin_api SHARED
  src/plugin_api/plugin_context.cpp
  src/plugin_api/prompt_text.cpp
  src/plugin_api/chat_pipeline.cpp
  src/plugin_api/tool_shelf.cpp
)
add_library(vora_chat_host::plugin_api ALIAS vora_chat_host_plugin_api)
include(GenerateExportHeader)
generate_export_header(vora_chat_host_plugin_api BASE_NAME VORA_CHAT_HOST
  EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/include/vora_chat_host/export.hpp)
target_include_directories(vora_chat_host_plugin_api PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(vora_chat_host_plugin_api PUBLIC vora_plugin::vora_plugin)
set_target_properties(vora_chat_host_plugin_api PROPERTIES
  EXPORT_NAME plugin_api
  CXX_VISIBILITY_PRESET hidden
  VERSION ${CHAT_HOST_API_VERSION}.0
  SOVERSION ${CHAT_HOST_API_VERSION})
vora_plugin_set_warnings(vora_chat_host_plugin_api)

# Boost.URL's sources, compiled once for the host and once for the module that
# needs them, each keeping its copy to itself.
add_library(chat_host_boost_url STATIC src/common/boost_url.cpp)
set_target_properties(chat_host_boost_url PROPERTIES POSITION_INDEPENDENT_CODE ON
                                                     CXX_VISIBILITY_PRESET hidden)
target_link_libraries(chat_host_boost_url PUBLIC Boost::headers)
