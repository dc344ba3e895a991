/*
 * Checks, partly at compile time and partly with GoogleTest, the contract between an anonymizer
 * storage interface and the storages a host derives from it. Small forwarding mixins are combined
 * to show which overrides a storage must supply, and concepts show which calls must not compile.
 * An in-memory storage then plays the host's part: tests call the public functions, these reach
 * the protected do_ overrides, and the results come back as Maps. Copies of such a Map share their
 * contents, which is what lets an update change a stored mapping in place.
 */
#include "vora_plugin/storage/base_anonymizer_storage.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vora_plugin {
namespace {

// Each of these supplies one operation by forwarding to the interface's own body.
struct ForwardsGetMappings : virtual BaseAnonymizerStorage {
 protected:
  std::vector<AnonymizerMapping> do_get_mappings_by_conversation_id(
      const std::string& conversation_id) override {
    // The qualified name turns off virtual dispatch. An unqualified call would enter this override
    // again without end.
    return BaseAnonymizerStorage::do_get_mappings_by_conversation_id(conversation_id);
  }
};
struct ForwardsCreateMapping : virtual BaseAnonymizerStorage {
 protected:
  AnonymizerMapping do_create_mapping(const std::string& conversation_id,
                                      const std::string& pii_type,
                                      const std::string& anonymized_value,
                                      const std::string& pii_value) override {
    return BaseAnonymizerStorage::do_create_mapping(conversation_id, pii_type, anonymized_value,
                                                    pii_value);
  }
};
struct ForwardsUpdateMapping : virtual BaseAnonymizerStorage {
 protected:
  void do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                         const MappingDataType& mapping_data_type) override {
    BaseAnonymizerStorage::do_update_mapping(conversation_id, is_anonymized, mapping_data_type);
  }
};

// Joins mixins into one storage. Because each mixin inherits the interface virtually, there is one
// shared base in which every mixin's override counts. With plain inheritance each mixin would
// bring its own base with the other two operations still pure, and no combination could be
// instantiated.
template <class... Ops>
struct Supplies : Ops... {};

using ForwardingStorage =
    Supplies<ForwardsGetMappings, ForwardsCreateMapping, ForwardsUpdateMapping>;

static_assert(std::is_abstract_v<BaseAnonymizerStorage>);
// Each of these three combinations lacks a different operation, so together they show that none of
// the three may be left out.
static_assert(std::is_abstract_v<Supplies<ForwardsCreateMapping, ForwardsUpdateMapping>>);
static_assert(std::is_abstract_v<Supplies<ForwardsGetMappings, ForwardsUpdateMapping>>);
static_assert(std::is_abstract_v<Supplies<ForwardsGetMappings, ForwardsCreateMapping>>);
static_assert(!std::is_abstract_v<ForwardingStorage>);
static_assert(std::is_default_constructible_v<ForwardingStorage>);

// Every parameter must be passed, and there is no room for extra named arguments.
template <class S>
concept UpdatesWithoutData = requires(S& s) {
  s.update_mapping("c1", true);
};
template <class S>
concept CreatesWithoutPiiValue = requires(S& s) {
  s.create_mapping("c1", "PERSON", "<P1>");
};
template <class S>
concept TakesExtraNamedArguments = requires(S& s, const Map& kwargs) {
  s.get_mappings_by_conversation_id("c1", kwargs);
};
static_assert(!UpdatesWithoutData<BaseAnonymizerStorage>);
static_assert(!CreatesWithoutPiiValue<BaseAnonymizerStorage>);
static_assert(!TakesExtraNamedArguments<BaseAnonymizerStorage>);

// Supplied operations are not callable from outside: callers go through the
// public functions.
template <class S>
concept ExposesItsImplementation = requires(S& s) {
  s.do_get_mappings_by_conversation_id("c1");
};
static_assert(!ExposesItsImplementation<BaseAnonymizerStorage>);
static_assert(!ExposesItsImplementation<ForwardingStorage>);

// A host's storage keeping mappings as Maps, per conversation in creation order.
// `update_mapping` takes a Map from anonymised value to {"pii_type", "pii_value"}
// and records nothing for a message that is not anonymised.
class InMemoryAnonymizerStorage final : public BaseAnonymizerStorage {
 protected:
  std::vector<AnonymizerMapping> do_get_mappings_by_conversation_id(
      const std::string& conversation_id) override {
    // Uses find rather than operator[], so that reading an unknown conversation does not create an
    // empty entry for it.
    const auto found = mappings_.find(conversation_id);
    return found == mappings_.end() ? std::vector<AnonymizerMapping>() : found->second;
  }

  AnonymizerMapping do_create_mapping(const std::string& conversation_id,
                                      const std::string& pii_type,
                                      const std::string& anonymized_value,
                                      const std::string& pii_value) override {
    Map mapping{{"conversation_id", conversation_id},
                {"pii_type", pii_type},
                {"anonymized_value", anonymized_value},
                {"pii_value", pii_value}};
    // operator[] creates the vector for a conversation's first mapping. The stored element and the
    // returned Map share contents, so a later update also shows in the Map returned here.
    mappings_[conversation_id].push_back(mapping);
    return mapping;
  }

  void do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                         const MappingDataType& mapping_data_type) override {
    if (!is_anonymized) return;
    for (const auto& [anonymized_value, pii] : mapping_data_type.as_map()) {
      const Map& fields = pii.as_map();
      // An anonymised value that is already stored is changed through the shared handle and keeps
      // its place in the list. Calling create_mapping here instead would append a second mapping
      // for the same value.
      if (std::optional<Map> stored = find(conversation_id, anonymized_value)) {
        stored->set("pii_type", fields.at("pii_type"));
        stored->set("pii_value", fields.at("pii_value"));
      } else {
        // Goes through the public function, which ends in do_create_mapping and appends to the
        // same vector. The loop runs over the caller's Map, so the append does not disturb it.
        create_mapping(conversation_id, fields.at("pii_type").as_string(), anonymized_value,
                       fields.at("pii_value").as_string());
      }
    }
  }

 private:
  // The stored mapping of that anonymised value (a handle sharing its contents).
  std::optional<Map> find(const std::string& conversation_id,
                          const std::string& anonymized_value) const {
    const auto found = mappings_.find(conversation_id);
    if (found == mappings_.end()) return std::nullopt;
    for (const AnonymizerMapping& mapping : found->second) {
      if (mapping.as_map().at("anonymized_value").as_string() == anonymized_value)
        return mapping.as_map();
    }
    return std::nullopt;
  }

  // Keyed by conversation id. The same anonymised value may therefore stand for different people
  // in different conversations, as "<PERSON_1>" does in "c1" and "c2".
  std::map<std::string, std::vector<AnonymizerMapping>> mappings_;
};

static_assert(!ExposesItsImplementation<InMemoryAnonymizerStorage>);
static_assert(!UpdatesWithoutData<InMemoryAnonymizerStorage>);
static_assert(!CreatesWithoutPiiValue<InMemoryAnonymizerStorage>);
static_assert(!TakesExtraNamedArguments<InMemoryAnonymizerStorage>);

// Reduces mappings to their "pii_value" texts in the same order, so tests can compare both content
// and creation order.
std::vector<std::string> pii_values(const std::vector<AnonymizerMapping>& mappings) {
  std::vector<std::string> out;
  for (const AnonymizerMapping& mapping : mappings) {
    out.push_back(mapping.as_map().at("pii_value").as_string());
  }
  return out;
}

TEST(BaseAnonymizerStorage, ForwardingToTheInterfaceBodyYieldsNull) {
  ForwardingStorage forwarding;
  BaseAnonymizerStorage& storage = forwarding;
  EXPECT_TRUE(storage.get_mappings_by_conversation_id("c1").empty());
  EXPECT_TRUE(storage.create_mapping("c1", "PERSON", "<PERSON_1>", "Alice").is_null());
  storage.update_mapping("c1", true, Map{{"<PERSON_2>", "Bob"}});
  // The earlier create and update left nothing behind, as the interface's own bodies store
  // nothing.
  EXPECT_TRUE(storage.get_mappings_by_conversation_id("c1").empty());
}

TEST(InMemoryAnonymizerStorage, KeepsTheMappingsOfEachConversation) {
  InMemoryAnonymizerStorage impl;
  BaseAnonymizerStorage& storage = impl;
  const AnonymizerMapping created = storage.create_mapping("c1", "PERSON", "<PERSON_1>", "Alice");
  storage.create_mapping("c1", "EMAIL", "<EMAIL_1>", "alice@example.com");
  storage.create_mapping("c2", "PERSON", "<PERSON_1>", "Bob");

  EXPECT_EQ(created, (Map{{"conversation_id", "c1"},
                          {"pii_type", "PERSON"},
                          {"anonymized_value", "<PERSON_1>"},
                          {"pii_value", "Alice"}}));
  const auto c1 = storage.get_mappings_by_conversation_id("c1");
  ASSERT_EQ(pii_values(c1), (std::vector<std::string>{"Alice", "alice@example.com"}));
  EXPECT_EQ(c1.front(), created);
  EXPECT_EQ(pii_values(storage.get_mappings_by_conversation_id("c2")),
            std::vector<std::string>{"Bob"});
  // An unknown conversation gives an empty list, not an error.
  EXPECT_TRUE(storage.get_mappings_by_conversation_id("c3").empty());
}

TEST(InMemoryAnonymizerStorage, UpdatesWithNewMappingsOnlyForAnonymisedMessages) {
  InMemoryAnonymizerStorage impl;
  BaseAnonymizerStorage& storage = impl;
  storage.create_mapping("c1", "PERSON", "<PERSON_1>", "Alice");
  const MappingDataType new_mappings =
      Map{{"<PERSON_1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Alicia"}}},
          {"<PHONE_1>", Map{{"pii_type", "PHONE"}, {"pii_value", "555-0100"}}}};

  // The same data is passed twice. With the flag false the update must be ignored completely, so
  // "Alice" stays and no phone mapping appears.
  storage.update_mapping("c1", false, new_mappings);
  EXPECT_EQ(pii_values(storage.get_mappings_by_conversation_id("c1")),
            std::vector<std::string>{"Alice"});

  // Now "<PERSON_1>" is found and changed from "Alice" to "Alicia" in first place, while
  // "<PHONE_1>" is not found and is appended after it.
  storage.update_mapping("c1", true, new_mappings);
  EXPECT_EQ(pii_values(storage.get_mappings_by_conversation_id("c1")),
            (std::vector<std::string>{"Alicia", "555-0100"}));
}

TEST(InMemoryAnonymizerStorage, CallsThroughTheConcreteTypeReachTheSameImplementation) {
  InMemoryAnonymizerStorage impl;
  // The overrides carry do_ names, so they do not hide the public functions, and these stay
  // callable on the concrete type.
  impl.create_mapping("c1", "PERSON", "<PERSON_1>", "Alice");
  impl.update_mapping("c1", true,
                      Map{{"<PHONE_1>", Map{{"pii_type", "PHONE"}, {"pii_value", "555-0100"}}}});
  EXPECT_EQ(pii_values(impl.get_mappings_by_conversation_id("c1")),
            (std::vector<std::string>{"Alice", "555-0100"}));
}

}  // namespace
}  // namespace vora_plugin
