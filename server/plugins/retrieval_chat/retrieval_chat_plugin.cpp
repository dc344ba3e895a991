/*
 * Answers a chat message with the text of the best matching document and the titles of the
 * runners-up, without calling a model. Configuration takes two paths: the settings check records
 * problems in lists, while build() throws on the first one and otherwise loads the documents,
 * indexes them and hands the index to a pipeline. Both paths use the same helpers for limits and
 * messages, so they agree on what is acceptable. Each request then only reads the finished index.
 */
#include "retrieval_chat_plugin.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "document_index.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module.hpp"

namespace chat_host {

namespace vp = vora_plugin;

// A non-empty documents_file takes precedence over document_set, which then goes unused. The top_k
// here is the fallback for models that set none of their own.
const vp::Schema<RetrievalPresetConfig>& RetrievalPresetConfig::schema() {
  // Every base field has a default: the members' own, but for these two.
  static const auto schema =
      vp::Schema<RetrievalPresetConfig>("RetrievalPresetConfig", "chat_host.plugins")
          .extends<vp::BasePipelinePresetConfig>(
              {.pipeline_preset_id = "retrieval", .search_types = {vp::SearchType::SMART}})
          .field("document_set", &RetrievalPresetConfig::document_set, "handbook")
          .field("documents_file", &RetrievalPresetConfig::documents_file, "")
          .field("top_k", &RetrievalPresetConfig::top_k, std::int64_t{2});
  return schema;
}

namespace {

// The message in documents_file_problem() spells this limit out as "1 MiB", so the two must change
// together. A file of exactly 1048576 bytes is still accepted.
constexpr std::uintmax_t kMaxDocumentsFileBytes = 1024 * 1024;
constexpr std::int64_t kMaxTopK = 10;

const vp::host::Logger& plugin_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.plugins");
  return logger;
}

// Why the documents file cannot be used now, or empty when it can be read.
std::string documents_file_problem(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing file into a message instead of an exception. Only the
  // size is looked at; the content is not opened.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "documents file " + path.string() + " cannot be read";
  if (size > kMaxDocumentsFileBytes)
    return "documents file " + path.string() + " is larger than 1 MiB";
  return {};
}

std::vector<Document> read_documents_file(const std::filesystem::path& path) {
  // Checked again at load time, since the file may have changed after the settings check, and
  // before loading, so that an oversized file is never parsed.
  if (std::string problem = documents_file_problem(path); !problem.empty()) {
    throw vp::ValueError(problem);
  }
  // load_json_file names the file and the line and column of a fault.
  return documents_from_json(vp::load_json_file(path), path.string());
}

std::string unknown_document_set(const std::string& set_name) {
  std::string known;
  for (const auto& name : bundled_document_sets().keys()) {
    known += (known.empty() ? "" : ", ") + name;
  }
  return "unknown document set `" + set_name + "` (bundled sets: " + known + ")";
}

std::vector<Document> bundled_documents(const std::string& set_name) {
  // The pointer leads into the static map of bundled sets, so it stays valid while the documents
  // are copied out.
  const vp::Value* set = bundled_document_sets().find(set_name);
  if (set == nullptr) throw vp::ValueError(unknown_document_set(set_name));
  return documents_from_json(*set, "document set " + set_name);
}

// The lower bound also matters to run(), which casts the value to std::size_t: a negative number
// would wrap to a huge limit.
void check_top_k(std::int64_t top_k) {
  if (top_k < 1 || top_k > kMaxTopK) {
    throw vp::ValueError("top_k should be between 1 and " + std::to_string(kMaxTopK));
  }
}

// The model's own "top_k" from its model_kwargs, if it sets one.
std::optional<std::int64_t> own_top_k(const vp::Value* model_kwargs) {
  // A missing model_kwargs and one that is not an object both count as setting nothing. An
  // explicit null for top_k does too, whereas a value of another type, such as "3", throws.
  const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr;
  if (settings == nullptr) return std::nullopt;
  const vp::Value own = settings->get("top_k");
  if (own.is_null()) return std::nullopt;
  if (!own.is_int()) throw vp::ValueError("model_kwargs.top_k should be an integer");
  return own.as_int();
}

// The model's own value wins over the preset's: with 2 in the preset and 5 in model_kwargs the
// result is 5. Only the winning value is range-checked here.
std::int64_t top_k_of(const vp::Map& pipeline_config, const RetrievalPresetConfig& preset) {
  // find() points into the map itself; get() would return a copy that dies here.
  const std::int64_t top_k = own_top_k(pipeline_config.find("model_kwargs")).value_or(preset.top_k);
  check_top_k(top_k);
  return top_k;
}

// The members are set in the constructor and only read afterwards, so one request leaves nothing
// behind for the next. run() has no co_await, so once started it finishes without suspending.
class RetrievalChatPipeline final : public ChatPipeline {
 public:
  VORA_CLASS(RetrievalChatPipeline, "chat_host.pipelines", ChatPipeline)

  RetrievalChatPipeline(std::shared_ptr<const DocumentIndex> index, std::string source,
                        vp::Value model_name, std::int64_t top_k)
      : index_(std::move(index)),
        source_(std::move(source)),
        model_name_(std::move(model_name)),
        top_k_(top_k) {}

  boost::asio::awaitable<ChatReply> run(ChatRequest request) override {
    // The matches point into the index, which index_ keeps alive while they are used below.
    const auto matches = index_->search(request.message, static_cast<std::size_t>(top_k_));

    vp::List sources;
    for (const auto& match : matches) {
      sources.push_back(vp::Map{{"title", match.document->title},
                                {"score", static_cast<std::int64_t>(match.score)}});
    }
    std::string answer;
    if (matches.empty()) {
      answer = "I found nothing about that in the " + source_ + " documents.";
    } else {
      answer =
          "From \"" + matches.front().document->title + "\": " + matches.front().document->text;
      // Only the best document is quoted; the others add their titles. Matches A, B and C end the
      // answer with: See also: "B", "C".
      for (std::size_t i = 1; i < matches.size(); ++i) {
        answer += (i == 1 ? " See also: \"" : ", \"") + matches[i].document->title + "\"";
      }
      if (matches.size() > 1) answer += ".";
    }
    ChatReply reply;
    reply.answer = std::move(answer);
    reply.details = vp::Map{{"pipeline", "retrieval"},
                            {"model_name", model_name_},
                            {"documents", source_},
                            {"top_k", top_k_},
                            {"sources", sources}};
    // Comes after the answer and details are filled in, because it works on the reply as it
    // stands; anything added later would not pass through it.
    apply_request_limits(request, reply);
    co_return reply;
  }

 private:
  std::shared_ptr<const DocumentIndex> index_;
  std::string source_;
  // Only reported back in the reply details; it plays no part in the search.
  vp::Value model_name_;
  std::int64_t top_k_;
};

}  // namespace

// check_settings is registered as a plain function pointer, so it has no plugin instance and gets
// the documents directory as an argument.
void RetrievalChatPlugin::define_class_attributes(const vp::Class& cls) {
  cls.set_attr(vp::plugin_attr::name, "retrieval");
  cls.set_attr(vp::plugin_attr::description, "Answers from a small document set");
  cls.set_attr(vp::plugin_attr::version, "1.0.0");
  set_settings_check(cls, &check_settings);
}

// An unusable documents file goes to missing, a wrong value to faults. The range and type checks
// catch their own ValueError, so one bad setting does not hide the next. model_validate stands
// outside those try blocks, and whatever it throws reaches the caller.
void RetrievalChatPlugin::check_settings(const vp::Map& config, const PromptCatalogList&,
                                         const std::filesystem::path& documents_dir,
                                         std::vector<ConfigFault>& faults,
                                         std::vector<ConfigFault>& missing) {
  const auto preset = vp::model_validate<RetrievalPresetConfig>(config);
  if (!preset.documents_file.empty()) {
    // Tests only that the file is present and within the size limit. Malformed JSON or a document
    // without a title shows up in build().
    std::string problem = documents_file_problem(documents_dir / preset.documents_file);
    if (!problem.empty()) {
      missing.push_back({"", "", "pipeline.config.documents_file", std::move(problem)});
    }
  } else if (!bundled_document_sets().contains(preset.document_set)) {
    faults.push_back(
        {"", "", "pipeline.config.document_set", unknown_document_set(preset.document_set)});
  }
  try {
    check_top_k(preset.top_k);
  } catch (const vp::ValueError& e) {
    faults.push_back({"", "", "pipeline.config.top_k", e.what()});
  }
  for (const vp::Value& entry : vp::supported_model_entries(config)) {
    try {
      // A model without its own top_k is skipped, as it uses the preset value checked above.
      if (auto top_k = own_top_k(entry.as_map().find("model_kwargs"))) check_top_k(*top_k);
    } catch (const vp::ValueError& e) {
      faults.push_back({"", vp::to_text(vp::model_id_of(entry)), "model_kwargs.top_k", e.what()});
    }
    const vp::Value* kwargs = entry.as_map().find("model_kwargs");
    if (const vp::Map* settings = kwargs ? kwargs->if_map() : nullptr) {
      // Reports each unknown key by name, so a misspelling such as "topk" is pointed out instead
      // of being ignored.
      for (const auto& [key, value] : *settings) {
        if (key == "top_k") continue;
        faults.push_back({"", vp::to_text(vp::model_id_of(entry)), "model_kwargs." + key,
                          "is not a setting of retrieval models (their one setting: top_k)"});
      }
    }
  }
}

vp::Map RetrievalChatPlugin::build_initial_state(const vp::Map& request_config,
                                                 const vp::Map& pipeline_config,
                                                 const vp::Map& kwargs) {
  const auto preset = vp::model_validate<RetrievalPresetConfig>(pipeline_config);
  // Uses the same top_k_of() as build(), so the state shows the limit the pipeline searches with.
  vp::Map state{{"query", request_config.get("message", "")},
                {"top_k", top_k_of(pipeline_config, preset)}};
  // Applied last, so an entry named "query" or "top_k" in kwargs overrides the value set above.
  for (const auto& [key, value] : kwargs) state.set(key, value);
  return state;
}

// The config is taken by value because a coroutine keeps its own copy of such a parameter, while a
// reference could dangle before the body runs.
boost::asio::awaitable<std::shared_ptr<vp::host::Pipeline>> RetrievalChatPlugin::build(
    vp::Map pipeline_config) {
  const auto preset = vp::model_validate<RetrievalPresetConfig>(pipeline_config);
  // Resolved before any documents are loaded, so a bad top_k fails without touching the file.
  const std::int64_t top_k = top_k_of(pipeline_config, preset);

  // Reading a small file here blocks the event loop briefly; a plugin with
  // large indexes would load them on a worker and await the result.
  std::vector<Document> documents;
  std::string source;
  if (!preset.documents_file.empty()) {
    const std::filesystem::path path = plugin_context_of(*this).config_dir / preset.documents_file;
    documents = read_documents_file(path);
    // Replies name the source, so only the last path component is kept: "data/faq.json" becomes
    // "faq.json".
    source = path.filename().string();
  } else {
    documents = bundled_documents(preset.document_set);
    source = preset.document_set;
  }
  auto index = std::make_shared<const DocumentIndex>(std::move(documents));

  // Reached only once the documents have loaded and been indexed, so builds that throw before this
  // are not counted.
  ++built_;
  std::shared_ptr<vp::host::Pipeline> pipeline = std::make_shared<RetrievalChatPipeline>(
      std::move(index), std::move(source), pipeline_config.get("model_name"), top_k);
  co_return pipeline;
}

// As a coroutine, it logs when awaited, not when merely called.
boost::asio::awaitable<void> RetrievalChatPlugin::cleanup() {
  plugin_logger().info("Retrieval plugin cleaned up after building " + std::to_string(built_) +
                       " pipelines");
  co_return;
}

// The name and version repeat those in define_class_attributes(); change them together.
VORA_PLUGIN_MODULE("retrieval", "1.0.0") { module.add_plugin<RetrievalChatPlugin>(); }

}  // namespace chat_host
