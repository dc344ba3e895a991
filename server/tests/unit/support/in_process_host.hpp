// A whole host inside the test's process: a configuration file the test
// writes, the real plugin modules built beside the host, conversations in
// SQLite in a scratch directory, the pipeline handler with its pipelines
// built, and the Router answering requests without a socket. A streamed
// answer is read to its end, every piece joined.
//
// The handler's registries are shared by the process: one InProcessHost at a
// time, and each resets them when it goes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/config_routes.hpp"
#include "api/conversation_routes.hpp"
#include "api/http_routes.hpp"
#include "api/openai_api.hpp"
#include "chat/chat_service.hpp"
#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "common/blocking_pool.hpp"
#include "common/metrics.hpp"
#include "conversations/personal_data.hpp"
#include "conversations/storage_pool.hpp"
#include "conversations/user_keys.hpp"
#include "http/admin_auth.hpp"
#include "http/http_message.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace vp = vora_plugin;
using json = nlohmann::json;

// The folder of the host's own modules (template_chat_plugin.so, ...).
inline fs::path module_dir() { return CHAT_HOST_MODULE_DIR; }

// A fresh directory of this user's alone, removed with its content.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::random_device random;
    path_ = fs::temp_directory_path() /
            (prefix + std::to_string(random()) + "_" + std::to_string(random()));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

// Runs `work` on `loop` until it completes and returns its result. The loop
// is run in slices, at most ten minutes in all, so that a hang fails the test
// rather than stalling it.
template <class T>
T run_on(asio::io_context& loop, asio::awaitable<T> work) {
  auto done = asio::co_spawn(loop, std::move(work), asio::use_future);
  loop.restart();
  for (int turn = 0;
       turn < 60'000 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++turn) {
    loop.run_for(std::chrono::milliseconds(10));
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the work did not complete in 10 minutes";
    loop.stop();
  }
  return done.get();
}

// An answer as a client reads it.
struct Answered {
  unsigned status = 0;
  std::string content_type;
  std::string body;  // a streamed answer's pieces joined
  std::vector<std::pair<http::field, std::string>> headers;
  std::string route;
  bool streamed = false;

  // The header's value, or none when it was not sent.
  std::optional<std::string> header(http::field name) const {
    for (const auto& [field, value] : headers) {
      if (field == name) return value;
    }
    return std::nullopt;
  }
  json body_json() const { return json::parse(body); }
};

inline std::ostream& operator<<(std::ostream& out, const Answered& answer) {
  return out << answer.status << " " << answer.body;
}

struct HostOptions {
  std::optional<std::string> admin_token;  // admin routes off without one
  std::vector<std::string> allowed_origins;
  bool ready = true;  // false: the pipelines are not built and set_ready not called
};

class InProcessHost {
 public:
  // `config` is the configuration's text; every "@MODULES@" in it is replaced
  // by the folder of the host's modules.
  explicit InProcessHost(std::string config, HostOptions options = {})
      : dir_("vora_unit_host_"), metrics_(), blocking_(2) {
    for (std::size_t at; (at = config.find("@MODULES@")) != std::string::npos;) {
      config.replace(at, 9, module_dir().string());
    }
    source_.file = dir_.write("config.json", config);
    const ConfigDocument document = read_config_document(source_);
    modules_.load(document.plugin_modules);
    HostConfig loaded =
        load_host_config(source_, document, modules_.plugin_classes(document.plugin_modules));
    storage_.emplace(open_storage({dir_.path() / "data", std::nullopt, 2}), 2);
    keys_.emplace(*storage_);
    handler_ = std::make_unique<vp::PipelineHandler>(
        std::make_shared<const vp::AppConfig>(loaded.app_config), storage_->storage().chat);
    plugins_ = std::make_unique<PluginModules::Plugins>(*handler_);
    plugins_->add_service(
        std::make_shared<const PluginContext>(PluginContext{source_.base_dir(), modules_.tools()}));
    modules_.use(loaded.plugin_modules, *plugins_);
    service_.emplace(*handler_, blocking_, *plugins_, modules_, source_, std::move(loaded));
    openai_.emplace(*service_);
    conversations_.emplace(
        *service_, *storage_, *keys_,
        std::make_shared<ConversationAnonymizer>(*storage_->storage().anonymizer));
    openai_->hold_to_limits(conversations_->limiter());
    std::optional<AdminToken> token;
    if (options.admin_token) token = AdminToken::load(std::nullopt, options.admin_token->c_str());
    router_.emplace(std::move(token), options.allowed_origins, metrics_);
    if (options.ready) {
      router_->attach(*service_, *openai_, *conversations_);
      config_api_.emplace(*service_, blocking_, nullptr);
      router_->attach_config(*config_api_);
      run(plugins_->initialize());
      initialized_ = true;
      router_->set_ready();
    }
  }

  ~InProcessHost() {
    if (initialized_) run(plugins_->shutdown());
    config_api_.reset();
    conversations_.reset();
    openai_.reset();
    service_.reset();
    plugins_.reset();
    handler_.reset();
    vp::PipelineHandler::reset_registries_for_testing();
  }
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  template <class T>
  T run(asio::awaitable<T> work) {
    return run_on(loop_, std::move(work));
  }

  Answered request(http::verb method, const std::string& target, std::string body = {},
                   std::string authorization = {}, std::optional<std::string> origin = {}) {
    HttpRequest request{
        method, target, std::move(body), std::move(authorization), std::move(origin), "127.0.0.1"};
    Routed routed = router_->route(std::move(request));
    HttpResponse response;
    if (auto* now = std::get_if<HttpResponse>(&routed.answer)) {
      response = std::move(*now);
    } else if (auto* later = std::get_if<asio::awaitable<HttpResponse>>(&routed.answer)) {
      response = run(std::move(*later));
    } else {
      response = to_response(run(std::move(std::get<asio::awaitable<HttpAnswer>>(routed.answer))));
    }
    Answered answer;
    answer.route = std::string(routed.route);
    if (response.stream) {
      answer.streamed = true;
      auto pieces = std::make_shared<std::string>();
      BodyWriter write = [pieces](std::string_view data) -> asio::awaitable<void> {
        *pieces += data;
        co_return;
      };
      std::optional<HttpResponse> instead = run(response.stream(std::move(write)));
      if (instead) {
        response = std::move(*instead);
        answer.streamed = false;
      } else {
        response.body = std::move(*pieces);
      }
    }
    answer.status = response.status;
    answer.content_type = std::string(response.content_type);
    answer.body = std::move(response.body);
    answer.headers = std::move(response.headers);
    return answer;
  }
  Answered get(const std::string& target) { return request(http::verb::get, target); }
  Answered post(const std::string& target, std::string body, std::string authorization = {}) {
    return request(http::verb::post, target, std::move(body), std::move(authorization));
  }

  Router& router() { return *router_; }
  ChatService& service() { return *service_; }
  vp::PipelineHandler& handler() { return *handler_; }
  OpenAIApi& openai() { return *openai_; }
  UserKeys& keys() { return *keys_; }
  const ScratchDir& dir() const { return dir_; }
  const ConfigSource& source() const { return source_; }

 private:
  asio::io_context loop_{1};
  ScratchDir dir_;
  Metrics metrics_;
  BlockingPool blocking_;
  ConfigSource source_;
  PluginModules modules_;
  std::optional<StoragePool> storage_;
  std::optional<UserKeys> keys_;
  std::unique_ptr<vp::PipelineHandler> handler_;
  std::unique_ptr<PluginModules::Plugins> plugins_;
  std::optional<ChatService> service_;
  std::optional<OpenAIApi> openai_;
  std::optional<ConversationApi> conversations_;
  std::optional<ConfigApi> config_api_;
  std::optional<Router> router_;
  bool initialized_ = false;
};

}  // namespace chat_host::testing
