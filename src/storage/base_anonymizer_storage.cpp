/*
 * Supplies fallback bodies for the anonymizer storage hooks: the lookup gives an empty list,
 * creation gives a default-constructed Value, and the update returns without storing or checking
 * anything.
 */
#include "vora_plugin/storage/base_anonymizer_storage.hpp"

namespace vora_plugin {

std::vector<AnonymizerMapping> BaseAnonymizerStorage::do_get_mappings_by_conversation_id(
    const std::string&) {
  return {};
}

AnonymizerMapping BaseAnonymizerStorage::do_create_mapping(const std::string&, const std::string&,
                                                           const std::string&, const std::string&) {
  return Value();
}

void BaseAnonymizerStorage::do_update_mapping(const std::string&, bool, const MappingDataType&) {}

}  // namespace vora_plugin
