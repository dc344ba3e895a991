# Included by server/CMakeLists.txt.

# One static library per folder of src/, each linking only the layers below
# it: common <- http, conversations, config_sync <- chat; api stands on all of
# them; process needs
# common alone; main.cpp puts them together.
add_library(chat_host_common STATIC
  src/common/address_text.cpp
  src/common/answer.cpp
  src/common/command_line.cpp
  src/common/host_log.cpp
  src/common/metrics.cpp
  src/common/limits.cpp
  src/common/usage_meter.cpp
)
target_include_directories(chat_host_common PUBLIC src)
target_link_libraries(chat_host_common PUBLIC vora_plugin::vora_plugin Boost::headers
                                              Threads::Threads)
vora_plugin_set_warnings(chat_host_common)

# The HTTP/1.1 transport: requests and answers, the handler interface it
# serves through, the admin token check and the access log.
add_library(chat_host_http STATIC
  src/http/http_message.cpp
  src/http/http_server.cpp
  src/http/admin_auth.cpp
  src/http/access_log.cpp
)
target_link_libraries(chat_host_http PUBLIC chat_host_common vora_chat_host_plugin_api
                                     PRIVATE OpenSSL::Crypto)
vora_plugin_set_warnings(chat_host_http)

# Conversations kept through the storage components, user keys, and the
# personal-data scanner and anonymizer.
add_library(chat_host_conversations STATIC
  src/conversations/storage_pool.cpp
  src/conversations/user_keys.cpp
  src/conversations/personal_data.cpp
  src/conversations/rate_limiter.cpp
  src/conversations/usage_accounting.cpp
)
target_link_libraries(chat_host_conversations PUBLIC chat_host_common vora_plugin::sqlite_storage
                                                     vora_plugin::postgres_storage
                                              PRIVATE OpenSSL::Crypto)
vora_plugin_set_warnings(chat_host_conversations)

# Configuration versions shared through PostgreSQL, on libpqxx as the
# postgres_storage component finds it, and the follower that applies them.
add_library(chat_host_config_sync STATIC
  src/config_sync/config_versions.cpp
  src/config_sync/config_follower.cpp
)
target_include_directories(chat_host_config_sync SYSTEM PRIVATE ${VORA_PLUGIN_PQXX_INCLUDE_DIR})
target_link_libraries(chat_host_config_sync PUBLIC chat_host_common
  PRIVATE ${VORA_PLUGIN_PQXX_LIBRARY} ${VORA_PLUGIN_PQ_LIBRARY})
vora_plugin_set_warnings(chat_host_config_sync)

# The configuration, the modules it names and the service behind the routes.
add_library(chat_host_chat STATIC
  src/chat/host_config.cpp
  src/chat/plugin_modules.cpp
  src/chat/chat_service.cpp
  src/chat/start_config.cpp
  src/chat/build_check.cpp
  src/chat/config_reference.cpp
)
target_include_directories(chat_host_chat PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(chat_host_chat PRIVATE
  CHAT_HOST_INSTALLED_MODULE_DIR="${chat_host_module_dir_from_bin}")
target_link_libraries(chat_host_chat PUBLIC chat_host_common chat_host_config_sync vora_chat_host_plugin_api
                                      PRIVATE vora_plugin::sqlite_storage OpenSSL::Crypto)
vora_plugin_set_warnings(chat_host_chat)

# The routes: the host's own, the OpenAI-compatible ones and conversations.
add_library(chat_host_api STATIC
  src/api/http_routes.cpp
  src/api/openai_api.cpp
  src/api/conversation_routes.cpp
  src/api/chat_page.cpp
  src/api/limit_checks.cpp
  src/api/config_routes.cpp
  src/api/usage_routes.cpp
)
target_include_directories(chat_host_api PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(chat_host_api PUBLIC chat_host_chat chat_host_conversations chat_host_http
                                     PRIVATE chat_host_boost_url)
vora_plugin_set_warnings(chat_host_api)

# --workers: the supervisor of worker processes.
add_library(chat_host_process STATIC src/process/worker_supervisor.cpp)
target_link_libraries(chat_host_process PUBLIC chat_host_common)
vora_plugin_set_warnings(chat_host_process)

add_executable(vora_chat_host src/main.cpp)
target_include_directories(vora_chat_host PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(vora_chat_host PRIVATE chat_host_api chat_host_config_sync chat_host_process
                                             OpenSSL::Crypto Threads::Threads)
vora_plugin_set_warnings(vora_chat_host)
