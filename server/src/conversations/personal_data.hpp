// Personal data kept out of what reaches a model: a scanner that finds e-mail
// addresses, phone numbers, payment-card and IBAN-like numbers, and the
// anonymizer that swaps them, per conversation, for placeholders that the
// storage components' deanonymisation turns back.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vora_plugin/core/value.hpp"
#include "vora_plugin/storage/base_anonymizer_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {

enum class PersonalDataKind { email, phone, card, iban };

// One piece of personal data found in a text: the bytes [begin, end) and its kind.
struct PersonalDataSpan {
  std::size_t begin;
  std::size_t end;
  PersonalDataKind kind;

  friend bool operator==(const PersonalDataSpan&, const PersonalDataSpan&) = default;
};

// The pieces of personal data in `text`, in order and never overlapping:
// - e-mail addresses with an ASCII local part and a dotted domain whose labels
//   may hold letters of other scripts ("jane.doe@münchen.de") and whose last
//   label is two or more ASCII letters;
// - phone numbers in the international form (+ or 00, a country code, 8 to 15
//   digits) and in the common national forms written with separators (a trunk
//   0 as in "030 1234567" or "(020) 7946 0958", North American "555-123-4567");
// - payment-card numbers: 13 to 19 digits, bare, in groups split by spaces or
//   dashes, or in fours split by dots, with a known issuer prefix and length
//   and a valid Luhn digit;
// - IBAN-like numbers: a country code, check digits and 11 to 30 letters or
//   digits, in capitals or small letters, bare or in groups of four split by
//   spaces or dashes, that pass the mod-97 check.
// Ambiguous numbers are left alone: dates, times, versions, prices and numbers
// that run on into other digits or letters are not matched. Every span starts
// and ends at an ASCII character, so cutting there never splits a UTF-8
// sequence. Linear in the length of `text`.
std::vector<PersonalDataSpan> find_personal_data(std::string_view text);

// The `pii_type` of the mappings made for a kind: "EMAIL_ADDRESS",
// "PHONE_NUMBER", "CREDIT_CARD", "IBAN_CODE".
std::string_view pii_type_of(PersonalDataKind kind);

// Puts an answer that arrives in pieces back into the user's values, as the
// storage components' `get_deanonymized_message(s)` would the whole text: a
// tail that may be the start of a placeholder is held until the next piece or
// `finish` decides it. Exact for placeholders of the form "<...>" with no "<"
// or ">" inside, which are those ConversationAnonymizer makes. Not synchronised.
class StreamDeanonymizer {
 public:
  // `mappings` are a conversation's, as `get_mappings_by_conversation_id` gives them.
  explicit StreamDeanonymizer(std::vector<vora_plugin::Value> mappings);

  // The text of `piece` (and of what was held) that is ready to show.
  std::string push(std::string_view piece);
  // What is still held, deanonymised; call once, when the answer ends.
  std::string finish();

  // A whole text (a tool's arguments) deanonymised, nothing held; what is
  // held of the answer is left as it is.
  std::string restore(std::string_view text) const;
  // Takes the conversation's mappings as they are now, after more were made
  // (a tool's result masked), so that the placeholders the model has seen
  // since come back as values; what is held stays held.
  void learn(std::vector<vora_plugin::Value> mappings);

 private:
  vora_plugin::storage::DeanonymizationTable table_;
  std::vector<std::string> placeholders_;  // sorted
  std::string held_;
};

// Keeps the personal data of each conversation out of what reaches a model.
// The placeholders look like "<PII_EMAIL_1>" and "<PII_PHONE_2>": within one
// conversation, the same value (byte for byte) gets the same placeholder in
// every message. Text the user writes that looks like a placeholder is itself
// mapped (to "<PII_LITERAL_n>"), so it comes back as written and never stands
// for a value; and since mappings belong to one conversation, no text written
// in one can reveal another's data.
//
// The mappings live in the borrowed storage, which must outlive this object and
// be callable from the threads that call it. Every operation is synchronous and
// may call the storage, so run it off the event loop; errors of the storage
// reach the caller unchanged. Several objects, in this process or others, may
// anonymise one conversation at the same moment: a placeholder is claimed by
// storing its mapping, which the storage refuses once the placeholder stands
// for another value, so no placeholder ever stands for two values. (Two
// processes that meet one new value at the same moment may each give it a
// placeholder of its own; both then stand for it.)
class ConversationAnonymizer {
 public:
  explicit ConversationAnonymizer(vora_plugin::BaseAnonymizerStorage& storage);

  // `text` with each piece of personal data replaced by its placeholder; a value
  // new to the conversation gets the next free number of its kind and is stored
  // with `create_mapping` before this returns (a number another process stored
  // first is skipped). A text without any makes no call to the storage. Throws
  // what the storage throws, and std::runtime_error when other processes took
  // every number it tried.
  std::string anonymize(const std::string& conversation_id, std::string_view text);

  // `text` with the conversation's placeholders replaced by their values, by
  // the storage components' own replacement (`vora_plugin::storage::deanonymize_text`).
  std::string deanonymize(const std::string& conversation_id, std::string_view text);

  // A deanonymizer for a streamed answer, with the conversation's mappings as
  // they are now (those that the model can have seen).
  StreamDeanonymizer stream_deanonymizer(const std::string& conversation_id);

 private:
  std::mutex& lock_for(const std::string& conversation_id);

  vora_plugin::BaseAnonymizerStorage& storage_;
  std::array<std::mutex, 32> locks_;
};

}  // namespace chat_host
