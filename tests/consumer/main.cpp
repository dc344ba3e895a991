// Uses the installed library through its public headers only, as a host does:
// and, with a shared library, loads an out-of-tree module and serves a chatbot
// through its plugin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <vora_plugin/config/app_config.hpp>
#include <vora_plugin/core/json.hpp>
#include <vora_plugin/core/value.hpp>

#ifdef HAVE_SQLITE_STORAGE
#include <vora_plugin/storage/sqlite_storage.hpp>
#endif
#ifdef HAVE_POSTGRES_STORAGE
#include <cstdlib>
#include <vora_plugin/storage/postgres_storage.hpp>
#endif
#if defined(HAVE_SQLITE_STORAGE) || defined(HAVE_POSTGRES_STORAGE)
#include <string>
#include <vector>
#include <vora_plugin/storage/storage_records.hpp>
#include <vora_plugin/storage/user_key_store.hpp>

namespace {

namespace storage = vora_plugin::storage;

// Calls every public operation of a storage component on its concrete type
// (final, so the compiler calls the operations directly, by their symbols),
// and the key store's also through a UserKeyStore& it can see through. Says
// what went wrong, or nothing.
template <class S>
std::string exercise(S& store) {
  using vora_plugin::List;
  using vora_plugin::Map;
  // The calls below build on each other: this conversation's id is used to store the message, the
  // document and the mappings, and the deletions come last because they remove what the reads
  // need.
  const auto conversation = store.create_conversation("user", "hello", "bot");
  // The template keyword is required because the type of conversation depends on S; without it the
  // < would parse as less-than.
  const std::string id = conversation.template object_as<storage::Conversation>()->id;
  if (store.get_conversation("user", id).is_null()) return "get_conversation";
  // "hel" is the start of the title "hello" given at creation. A count of exactly one presumes
  // that the store holds no other matching conversation for this user and bot.
  if (store.get_conversations("user", "hel", std::vector<std::string>{"bot"}).size() != 1)
    return "get_conversations";
  store.rename_conversation("user", id, "renamed");
  // The text carries the placeholder <P_1>, which stays unresolved until a mapping for it is
  // created further down.
  const auto saved = store.save_message(
      "user", id, List{Map{{"role", "USER"}, {"content", "hi <P_1>"}}}, std::nullopt);
  if (saved.size() != 1) return "save_message";
  const std::string message_id = saved[0].template object_as<storage::Message>()->id;
  if (store.get_message_by_id(message_id).is_null()) return "get_message_by_id";
  if (store.get_messages_by_ids({message_id}).size() != 1) return "get_messages_by_ids";
  if (store.get_messages("user", id).size() != 1) return "get_messages";
  store.update_message_metadata(message_id, Map{{"seen", true}});
  store.save_feedback("user", message_id, "good");
  const auto document = store.create_conversation_document(id);
  const std::string document_id = document.template object_as<storage::ConversationDocument>()->id;
  if (store.get_conversation_document(document_id).is_null()) return "get_conversation_document";
  store.update_conversation_document(document_id, "done", 2, std::nullopt, std::nullopt);
  // One mapping is created and a second comes in through the update, keyed by its placeholder. The
  // count of two below therefore also shows that the update kept <P_1>.
  store.create_mapping(id, "PERSON", "<P_1>", "Ann");
  store.update_mapping(id, true, Map{{"<P_2>", Map{{"pii_type", "PERSON"}, {"pii_value", "Bo"}}}});
  const auto mappings = store.get_mappings_by_conversation_id(id);
  if (mappings.size() != 2) return "get_mappings_by_conversation_id";
  // With <P_1> mapped to "Ann", the stored "hi <P_1>" must come back as "hi Ann"; <P_2> does not
  // occur in the text and changes nothing.
  const auto shown = store.get_deanonymized_message("user", id, message_id, true, mappings);
  if (shown.template object_as<storage::Message>()->content != "hi Ann")
    return "get_deanonymized_message";
  if (store.get_deanonymized_messages(store.get_messages("user", id), true, mappings).size() != 1)
    return "get_deanonymized_messages";
  // These results are not examined, so a failing deletion shows here only if it throws.
  store.delete_messages("user", {message_id}, {"bot"});
  store.delete_conversation("user", id);
  store.delete_conversations("user", "bot");

  // Keys are revoked here but not deleted, so a database kept between runs gains one each time.
  // Taking the count into the id avoids a clash: with three keys stored, the new one is
  // "consumer-3".
  const std::string key_id = "consumer-" + std::to_string(store.count_user_keys());
  storage::UserKeyRecord record;
  record.key_id = key_id;
  record.user_id = "user";
  record.salt = "salt";
  record.hash = "hash";
  store.add_user_key(record);
  if (!store.find_user_key(key_id)) return "find_user_key";
  if (!store.revoke_user_key(key_id)) return "revoke_user_key";
  storage::UserKeyStore& keys = store;
  // A revoked key must still be found and counted, and revoking it a second time must return
  // false. The check relies on the revocation just above having succeeded.
  if (!keys.find_user_key(key_id) || keys.revoke_user_key(key_id) || keys.count_user_keys() < 1)
    return "the key store through UserKeyStore&";
  // An empty string means success; main tests for it with empty().
  return {};
}

}  // namespace
#endif

#ifdef ECHO_MODULE
#include <vora_plugin/host/module_loader.hpp>
#include <vora_plugin/host/plugin_manager.hpp>
#include <vora_plugin/pipeline/pipeline_handler.hpp>

namespace {

// Returns 0 when the module's plugin supplied the pipeline and 1 when another or none came back;
// exceptions pass to the caller.
int serve_through_module() {
  namespace vp = vora_plugin;
  // The type "echo" is the name that EchoPlugin gives itself, and "small" is the model name
  // requested from the handler below. The handler is declared before the plugin manager, which is
  // constructed with it.
  vp::PipelineHandler handler(
      vp::load_app_config(R"({"chatbots": {"bot": {"pipeline": {"type": "echo",
          "config": {"pipeline_preset_id": "p", "supported_models": {"k": {"name": "small"}}},
          "prompt_builder_catalogs": null, "lmrp_catalogs": null}}}, "user_chatbots": {}})"),
      nullptr);
  vp::host::PluginManager<vp::PipelineHandler> plugins(handler);
  vp::host::ModuleLoader loader;
  loader.load(ECHO_MODULE, plugins);

  boost::asio::io_context io;
  std::exception_ptr error;
  bool served = false;
  // co_spawn only schedules the coroutine; it runs inside io.run(), which returns once no work is
  // left. That is why it may capture the locals by reference.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await plugins.initialize();
        auto pipeline = co_await handler.aget_pipeline("bot", "small");
        // The class is compared by its name because this program sees no declaration of
        // EchoPipeline. A null pipeline stops at the first operand and counts as not served.
        served = pipeline && pipeline->dynamic_class().name() == "EchoPipeline";
        co_await plugins.shutdown();
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  // The completion handler receives a null pointer on success, so this rethrows only what the
  // coroutine threw.
  if (error) std::rethrow_exception(error);
  return served ? 0 : 1;
}

}  // namespace
#endif

int main() {
  vora_plugin::Value v = vora_plugin::parse_json(R"({"chatbots": {}, "user_chatbots": {}})");
  if (!v.is_map() || v.as_map().size() != 2) return 1;
#ifdef HAVE_SQLITE_STORAGE
  {
    // SQLite keeps a ":memory:" database only as long as its connection, so each run starts empty
    // and the first key id is "consumer-0".
    storage::SqliteStorage store(storage::SqliteOptions{":memory:"});
    if (const std::string failed = exercise(store); !failed.empty()) {
      std::cerr << "consumer: sqlite storage: " << failed << " failed\n";
      return 1;
    }
    std::cout << "consumer: sqlite storage component ok\n";
  }
#endif
#ifdef HAVE_POSTGRES_STORAGE
  // Linked in any case; run where a server is named.
  if (const char* url = std::getenv("VORA_TEST_POSTGRES_URL"); url != nullptr && *url != '\0') {
    storage::PostgresOptions options;
    options.url = url;
    options.schema = "vora_consumer_check";
    storage::PostgresStorage store(options);
    if (const std::string failed = exercise(store); !failed.empty()) {
      std::cerr << "consumer: postgres storage: " << failed << " failed\n";
      return 1;
    }
    std::cout << "consumer: postgres storage component ok\n";
  } else {
    std::cout << "consumer: postgres storage component linked (VORA_TEST_POSTGRES_URL unset)\n";
  }
#endif
#ifdef ECHO_MODULE
  if (serve_through_module() != 0) return 1;
  std::cout << "consumer: ok (module loaded and served)\n";
#else
  std::cout << "consumer: ok\n";
#endif
  return 0;
}
