/// @file
/// Anonymizer storage: the contract of the store of anonymizer mappings.
///
/// Per conversation, a mapping pairs an anonymised value with the piece of
/// personally identifiable information (PII) it replaces, so that anonymised
/// messages can be turned back. The host implements this interface; the library
/// neither holds nor calls an anonymizer storage.
#pragma once

#include <string>
#include <vector>

#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// One anonymizer mapping, in whatever shape the storage implementation gives it
/// (a host object or a Map). The chat history storage takes its mappings in this
/// same type. The library never builds or inspects one.
using AnonymizerMapping = Value;
/// The form in which new mappings reach `update_mapping`: a map of new anonymizer
/// mappings for deanonymisation, shaped by the implementation.
using MappingDataType = Value;

/// Base of every anonymizer storage. All three operations are abstract; a class
/// that leaves any of them out cannot be instantiated. Each takes exactly the
/// listed parameters: none has a default and none takes extra named arguments.
///
/// As in `BaseChatHistoryStorage`, callers use the public functions and
/// implementations override the protected `do_` function of each operation. Each
/// `do_` function also has a body that does nothing and yields null (an empty list,
/// or nothing for `update_mapping`), which an implementation may call explicitly.
/// Errors come from the implementation and reach the caller unchanged.
class VORA_PLUGIN_EXPORT BaseAnonymizerStorage {
 public:
  virtual ~BaseAnonymizerStorage() = default;

  /// The anonymizer mappings associated with the conversation.
  std::vector<AnonymizerMapping> get_mappings_by_conversation_id(
      const std::string& conversation_id) {
    return do_get_mappings_by_conversation_id(conversation_id);
  }

  /// Creates a mapping of the conversation between `anonymized_value` and the PII
  /// value `pii_value` of type `pii_type`; returns it.
  AnonymizerMapping create_mapping(const std::string& conversation_id, const std::string& pii_type,
                                   const std::string& anonymized_value,
                                   const std::string& pii_value) {
    return do_create_mapping(conversation_id, pii_type, anonymized_value, pii_value);
  }

  /// Updates the conversation's mappings with the new ones in `mapping_data_type`;
  /// `is_anonymized` tells whether the message is anonymised.
  void update_mapping(const std::string& conversation_id, bool is_anonymized,
                      const MappingDataType& mapping_data_type) {
    do_update_mapping(conversation_id, is_anonymized, mapping_data_type);
  }

 protected:
  // The implementation of each operation above.

  virtual std::vector<AnonymizerMapping> do_get_mappings_by_conversation_id(
      const std::string& conversation_id) = 0;
  virtual AnonymizerMapping do_create_mapping(const std::string& conversation_id,
                                              const std::string& pii_type,
                                              const std::string& anonymized_value,
                                              const std::string& pii_value) = 0;
  virtual void do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                                 const MappingDataType& mapping_data_type) = 0;
};

}  // namespace vora_plugin
