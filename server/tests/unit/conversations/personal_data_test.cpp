// The personal-data scanner on a table of texts that hold personal data and of
// ordinary numbers that must be left alone, and the conversation anonymizer on
// a real SQLite storage: placeholders stable across messages, the storage's own
// deanonymisation giving the original back, conversations kept apart.
#include "conversations/personal_data.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vora_plugin/storage/sqlite_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {
namespace {

namespace vp = vora_plugin;
namespace storage = vora_plugin::storage;
using Kind = PersonalDataKind;

struct Found {
  std::string text;
  Kind kind;
  friend bool operator==(const Found&, const Found&) = default;
  friend void PrintTo(const Found& found, std::ostream* out) {
    *out << '"' << found.text << "\" as " << pii_type_of(found.kind);
  }
};

std::vector<Found> found_in(std::string_view text) {
  std::vector<Found> out;
  for (const PersonalDataSpan& span : find_personal_data(text)) {
    out.push_back({std::string(text.substr(span.begin, span.end - span.begin)), span.kind});
  }
  return out;
}

struct DetectionCase {
  const char* text;
  std::vector<Found> expected;
};

// The case's text names it in test listings.
void PrintTo(const DetectionCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, FindsExactlyThePersonalData) {
  EXPECT_EQ(found_in(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    PersonalData, Detection,
    ::testing::Values(
        // E-mail addresses, also next to other scripts and punctuation.
        DetectionCase{"write to alice.smith+tag@example.co.uk today",
                      {{"alice.smith+tag@example.co.uk", Kind::email}}},
        DetectionCase{"(bob@mail.example.org).", {{"bob@mail.example.org", Kind::email}}},
        DetectionCase{"Grüße an anna@beispiel.de – danke", {{"anna@beispiel.de", Kind::email}}},
        DetectionCase{"邮箱：wang@example.cn。", {{"wang@example.cn", Kind::email}}},
        DetectionCase{"mailto:x_y%z@sub-domain.example.com...",
                      {{"x_y%z@sub-domain.example.com", Kind::email}}},
        // Domains with letters of other scripts, up to their ASCII top-level
        // domain; what follows without a space is not part of it.
        DetectionCase{"Mail jane.doe@münchen.de bitte", {{"jane.doe@münchen.de", Kind::email}}},
        DetectionCase{"ivan@почта.пример.com, li@例子.cn",
                      {{"ivan@почта.пример.com", Kind::email}, {"li@例子.cn", Kind::email}}},
        DetectionCase{"请发到bob@example.com谢谢", {{"bob@example.com", Kind::email}}},
        DetectionCase{"ivan@почта.example.com", {{"ivan@почта.example.com", Kind::email}}},
        // A local part beyond ASCII: the ASCII run before the "@" only.
        DetectionCase{"jürgen@example.de", {{"rgen@example.de", Kind::email}}},
        DetectionCase{"an@straße.de—or", {{"an@straße.de", Kind::email}}},
        // Phone numbers: international, then national forms with separators.
        DetectionCase{"call +49 30 1234567 now", {{"+49 30 1234567", Kind::phone}}},
        DetectionCase{"+44 (0)20 7946 0958", {{"+44 (0)20 7946 0958", Kind::phone}}},
        DetectionCase{"US: +1 (555) 123-4567.", {{"+1 (555) 123-4567", Kind::phone}}},
        DetectionCase{"+4915123456789", {{"+4915123456789", Kind::phone}}},
        DetectionCase{"Tel. (+49) 30 1234567 (office)", {{"(+49) 30 1234567", Kind::phone}}},
        DetectionCase{"+33 1 23 45 67 89", {{"+33 1 23 45 67 89", Kind::phone}}},
        DetectionCase{"0049 30 1234567", {{"0049 30 1234567", Kind::phone}}},
        DetectionCase{"Tel: 030 1234567", {{"030 1234567", Kind::phone}}},
        DetectionCase{"0151-234 567 89", {{"0151-234 567 89", Kind::phone}}},
        DetectionCase{"030/1234567", {{"030/1234567", Kind::phone}}},
        DetectionCase{"(020) 7946 0958", {{"(020) 7946 0958", Kind::phone}}},
        DetectionCase{"06 12 34 56 78", {{"06 12 34 56 78", Kind::phone}}},
        DetectionCase{"555-234-5678", {{"555-234-5678", Kind::phone}}},
        DetectionCase{"(555) 234-5678", {{"(555) 234-5678", Kind::phone}}},
        DetectionCase{"1-800-555-1234", {{"1-800-555-1234", Kind::phone}}},
        DetectionCase{"call 555-123-4567 or (555) 012-3456",
                      {{"555-123-4567", Kind::phone}, {"(555) 012-3456", Kind::phone}}},
        DetectionCase{"555.123.4567", {{"555.123.4567", Kind::phone}}},
        // Payment cards, bare and grouped; an expiry date after one stays.
        DetectionCase{"4111 1111 1111 1111", {{"4111 1111 1111 1111", Kind::card}}},
        DetectionCase{"4111-1111-1111-1111", {{"4111-1111-1111-1111", Kind::card}}},
        DetectionCase{"card 5555555555554444.", {{"5555555555554444", Kind::card}}},
        DetectionCase{"Amex 3782 822463 10005", {{"3782 822463 10005", Kind::card}}},
        DetectionCase{"4111 1111 1111 1111 12/25", {{"4111 1111 1111 1111", Kind::card}}},
        DetectionCase{"card 4111.1111.1111.1111.", {{"4111.1111.1111.1111", Kind::card}}},
        DetectionCase{"4929.1234.5678.9012.343", {{"4929.1234.5678.9012.343", Kind::card}}},
        // IBANs, grouped and bare, followed by more capitals.
        DetectionCase{"IBAN: DE89 3704 0044 0532 0130 00 THANKS",
                      {{"DE89 3704 0044 0532 0130 00", Kind::iban}}},
        DetectionCase{"GB82WEST12345698765432", {{"GB82WEST12345698765432", Kind::iban}}},
        DetectionCase{"FR14 2004 1010 0505 0001 3M02 606",
                      {{"FR14 2004 1010 0505 0001 3M02 606", Kind::iban}}},
        // In small letters, and grouped with dashes.
        DetectionCase{"iban de89 3704 0044 0532 0130 00.",
                      {{"de89 3704 0044 0532 0130 00", Kind::iban}}},
        DetectionCase{
            "gb82west12345698765432 de89370400440532013000",
            {{"gb82west12345698765432", Kind::iban}, {"de89370400440532013000", Kind::iban}}},
        DetectionCase{"DE89-3704-0044-0532-0130-00 and fr14-2004-1010-0505-0001-3m02-606",
                      {{"DE89-3704-0044-0532-0130-00", Kind::iban},
                       {"fr14-2004-1010-0505-0001-3m02-606", Kind::iban}}},
        // Several in one text, in order; an address made of a phone number is one address.
        DetectionCase{"alice@example.com or +49 30 1234567, card 4111111111111111",
                      {{"alice@example.com", Kind::email},
                       {"+49 30 1234567", Kind::phone},
                       {"4111111111111111", Kind::card}}},
        DetectionCase{"+4915123456789@sms.example.com",
                      {{"+4915123456789@sms.example.com", Kind::email}}},
        // Dates, times and timestamps.
        DetectionCase{"2024-01-15, 15.01.2024, 01/02/2024, 10:30:15", {}},
        DetectionCase{"on 01 02 2024 10 people came", {}},
        DetectionCase{"2024-01-15T10:30:00Z 2024-01-15T10:30:00+01:00", {}},
        DetectionCase{"2024-01-15T10:30:00.123456789+0100 20240115103000123", {}},
        DetectionCase{"+2024-01-15", {}},
        // Versions, addresses, prices and amounts.
        DetectionCase{"v1.2.3, 1.20.345, build 10.0.19045.3803, 192.168.1.10", {}},
        DetectionCase{"10.10.10.100, 192.168.100.200, 255.255.255.0, v1.555.123.4567", {}},
        DetectionCase{"release 2024.01.15.1234, 2.555.123.4567, 1.2.3.4-beta.5", {}},
        DetectionCase{"$1,234,567.89 or 1.234.567,89 EUR, up +1.234.567, +12.5% or +1234.5678", {}},
        DetectionCase{"pi is 3.14159265358979323 and 0.4111111111111111", {}},
        // Order numbers and identifiers.
        DetectionCase{"order 1234567890123456, #0123-456789, 5551234567, 01512345678", {}},
        DetectionCase{"id 123e4567-e89b-12d3-a456-426614174000", {}},
        DetectionCase{"item 12 030 1234567", {}},
        DetectionCase{"ref AB4111111111111111 and x4111111111111111", {}},
        // Near misses: bad check digits, no domain, digits that run on.
        DetectionCase{"4111 1111 1111 1112 and DE88 3704 0044 0532 0130 00", {}},
        DetectionCase{"4111.1111.1111.1112, de88 3704 0044 0532 0130 00, 123-456-7890", {}},
        // Groups that do not keep to one separator, or dots that are not in fours.
        DetectionCase{"DE89 3704-0044 0532 0130 00, 4111.1111-1111 1111, 4111.111111.111111", {}},
        DetectionCase{"4111.1111.1111.1111.1 and 4111 1111 1111 1111.5", {}},
        // Top-level domains that are not ASCII letters.
        DetectionCase{"li@例子.中国, x@example.c0m", {}},
        DetectionCase{"user@localhost, a@b.c, @example.com, name@-bad.com", {}},
        DetectionCase{"4111111111111111111111 and +4915123456789012345", {}},
        // The bounds of each rule: the shortest IBAN (Norway's) and a 13-digit
        // card are found; an IBAN-like number with fewer than 11 or more than 30
        // characters after its check digits, a Luhn-valid number of no known
        // issuer and an international number of fewer than 8 digits are not.
        DetectionCase{"konto NO9386011117947.", {{"NO9386011117947", Kind::iban}}},
        DetectionCase{"old visa 4222222222222", {{"4222222222222", Kind::card}}},
        DetectionCase{"DE861111111111 and DE111111111111111111111111111111111", {}},
        DetectionCase{"9999 9999 9999 9995", {}}, DetectionCase{"dial +49 12345 now", {}},
        DetectionCase{"<PII_EMAIL_1> and <PII_CARD_4111111111111111>", {}}));

// An in-memory SQLite storage with one user's conversations.
class ConversationAnonymizing : public ::testing::Test {
 protected:
  std::string new_conversation() {
    return db.create_conversation("alice", "a title", "bot").object_as<storage::Conversation>()->id;
  }

  // Saves `content` as the user's message and reads it back through the
  // storage's deanonymisation.
  std::string saved_and_deanonymized(const std::string& conversation, const std::string& content) {
    auto saved =
        db.save_message("alice", conversation,
                        vp::List{vp::Map{{"role", "USER"}, {"content", content}}}, std::nullopt);
    const std::string id = saved.at(0).object_as<storage::Message>()->id;
    return db.get_deanonymized_message("alice", conversation, id, true, {})
        .object_as<storage::Message>()
        ->content;
  }

  storage::SqliteStorage db{storage::SqliteOptions{":memory:"}};
  ConversationAnonymizer anonymizer{db};
};

TEST_F(ConversationAnonymizing, TheStorageGivesTheOriginalBack) {
  const std::string conversation = new_conversation();
  const std::string original =
      "Ich bin über alice@example.com oder +49 30 1234567 erreichbar; Karte 4111 1111 1111 1111, "
      "IBAN DE89 3704 0044 0532 0130 00. Schreib alice@example.com!";
  const std::string anonymized = anonymizer.anonymize(conversation, original);
  EXPECT_EQ(anonymized,
            "Ich bin über <PII_EMAIL_1> oder <PII_PHONE_1> erreichbar; Karte <PII_CARD_1>, "
            "IBAN <PII_IBAN_1>. Schreib <PII_EMAIL_1>!");
  EXPECT_EQ(saved_and_deanonymized(conversation, anonymized), original);
  EXPECT_EQ(anonymizer.deanonymize(conversation, anonymized), original);

  auto mappings = db.get_mappings_by_conversation_id(conversation);
  ASSERT_EQ(mappings.size(), 4u);
  auto email = mappings[0].object_as<storage::AnonymizerMapping>();
  EXPECT_EQ(email->pii_type, "EMAIL_ADDRESS");
  EXPECT_EQ(email->anonymized_value, "<PII_EMAIL_1>");
  EXPECT_EQ(email->pii_value, "alice@example.com");
}

TEST_F(ConversationAnonymizing, PlaceholdersStayTheSameAcrossMessagesAndAnonymizers) {
  const std::string conversation = new_conversation();
  EXPECT_EQ(anonymizer.anonymize(conversation, "alice@example.com"), "<PII_EMAIL_1>");
  EXPECT_EQ(anonymizer.anonymize(conversation, "bob@example.com, alice@example.com"),
            "<PII_EMAIL_2>, <PII_EMAIL_1>");
  // Another anonymizer over the same storage, as after a restart.
  ConversationAnonymizer restarted(db);
  EXPECT_EQ(restarted.anonymize(conversation, "carol@example.com +49 30 1234567 bob@example.com"),
            "<PII_EMAIL_3> <PII_PHONE_1> <PII_EMAIL_2>");
  EXPECT_EQ(db.get_mappings_by_conversation_id(conversation).size(), 4u);

  // Nothing to replace: nothing stored, the text as it was.
  const std::string other = new_conversation();
  EXPECT_EQ(anonymizer.anonymize(other, "on 2024-01-15 at 10:30, v1.2.3"),
            "on 2024-01-15 at 10:30, v1.2.3");
  EXPECT_TRUE(db.get_mappings_by_conversation_id(other).empty());
}

TEST_F(ConversationAnonymizing, PlaceholdersTypedByTheUserStayText) {
  const std::string first = new_conversation();
  const std::string second = new_conversation();
  ASSERT_EQ(anonymizer.anonymize(first, "alice@example.com"), "<PII_EMAIL_1>");

  // Typed in the conversation that maps it, or in another: it never turns into
  // a value, and the other conversation's value stays its own.
  for (const std::string& conversation : {first, second}) {
    const std::string typed = "what is <PII_EMAIL_1>? and <PII_LITERAL_1>";
    const std::string anonymized = anonymizer.anonymize(conversation, typed);
    EXPECT_EQ(anonymized.find("<PII_EMAIL_1>"), std::string::npos) << anonymized;
    EXPECT_EQ(saved_and_deanonymized(conversation, anonymized), typed);
  }
  EXPECT_EQ(anonymizer.anonymize(second, "bob@example.com"), "<PII_EMAIL_1>");
  EXPECT_EQ(anonymizer.deanonymize(first, "<PII_EMAIL_1>"), "alice@example.com");
  EXPECT_EQ(anonymizer.deanonymize(second, "<PII_EMAIL_1>"), "bob@example.com");
}

TEST_F(ConversationAnonymizing, MessagesAnonymisedAtOnceGetTheirOwnPlaceholders) {
  // Four threads, each with addresses of its own and one they share, in one
  // conversation: every address gets one number, and every text comes back.
  const std::string conversation = new_conversation();
  std::vector<std::vector<std::pair<std::string, std::string>>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        std::string text = "from user" + std::to_string(t) + "." + std::to_string(k) +
                           "@example.com to shared@example.com";
        results[t].emplace_back(text, anonymizer.anonymize(conversation, text));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(db.get_mappings_by_conversation_id(conversation).size(), 4u * 20u + 1u);
  for (const auto& thread_results : results) {
    for (const auto& [text, anonymized] : thread_results) {
      EXPECT_EQ(anonymizer.deanonymize(conversation, anonymized), text);
    }
  }
}

// The anonymizer's storage, with another process writing to the same
// database right after the anonymizer's next read of the mappings.
class WrittenBetween : public vp::BaseAnonymizerStorage {
 public:
  explicit WrittenBetween(vp::BaseAnonymizerStorage& database) : database_(database) {}
  std::function<void()> after_next_read;

 protected:
  std::vector<vp::Value> do_get_mappings_by_conversation_id(const std::string& id) override {
    std::vector<vp::Value> out = database_.get_mappings_by_conversation_id(id);
    if (auto write = std::exchange(after_next_read, nullptr)) write();
    return out;
  }
  vp::Value do_create_mapping(const std::string& id, const std::string& type,
                              const std::string& anonymized, const std::string& pii) override {
    return database_.create_mapping(id, type, anonymized, pii);
  }
  void do_update_mapping(const std::string& id, bool is_anonymized,
                         const vp::Value& data) override {
    database_.update_mapping(id, is_anonymized, data);
  }

 private:
  vp::BaseAnonymizerStorage& database_;
};

TEST_F(ConversationAnonymizing, NumbersAnotherProcessTookMeanwhileAreSkipped) {
  const std::string conversation = new_conversation();
  ASSERT_EQ(anonymizer.anonymize(conversation, "first@example.com"), "<PII_EMAIL_1>");
  WrittenBetween storage(db);
  ConversationAnonymizer mine(storage);
  ConversationAnonymizer theirs(db);  // of another process on the same database
  storage.after_next_read = [&] {
    EXPECT_EQ(theirs.anonymize(conversation, "theirs@example.com, both@example.com"),
              "<PII_EMAIL_2>, <PII_EMAIL_3>");
  };
  // Number 2 is taken when this one claims it: the value takes the next free
  // one, and a value the other process mapped meanwhile keeps its placeholder.
  EXPECT_EQ(mine.anonymize(conversation, "mine@example.com and both@example.com"),
            "<PII_EMAIL_4> and <PII_EMAIL_3>");
  std::vector<std::string> mapped;
  for (const vp::Value& value : db.get_mappings_by_conversation_id(conversation)) {
    const auto mapping = value.object_as<storage::AnonymizerMapping>();
    mapped.push_back(mapping->anonymized_value + "=" + mapping->pii_value);
  }
  EXPECT_EQ(mapped, (std::vector<std::string>{
                        "<PII_EMAIL_1>=first@example.com", "<PII_EMAIL_2>=theirs@example.com",
                        "<PII_EMAIL_3>=both@example.com", "<PII_EMAIL_4>=mine@example.com"}));

  // A refusal for another reason reaches the caller.
  db.delete_conversation("alice", conversation);
  EXPECT_THROW(mine.anonymize(conversation, "late@example.com"), vp::ValueError);
}

// Two processes that met one value at the same moment each gave it a
// placeholder: the later one is taken as well, though it is not the value's.
TEST_F(ConversationAnonymizing, AValueWithTwoPlaceholdersTakesBothNumbers) {
  const std::string conversation = new_conversation();
  ASSERT_EQ(anonymizer.anonymize(conversation, "first@example.com"), "<PII_EMAIL_1>");
  WrittenBetween storage(db);
  ConversationAnonymizer mine(storage);
  storage.after_next_read = [&] {
    db.create_mapping(conversation, "EMAIL_ADDRESS", "<PII_EMAIL_2>", "first@example.com");
  };
  EXPECT_EQ(mine.anonymize(conversation, "new@example.com, first@example.com"),
            "<PII_EMAIL_3>, <PII_EMAIL_1>");
  EXPECT_EQ(mine.deanonymize(conversation, "<PII_EMAIL_1> <PII_EMAIL_2> <PII_EMAIL_3>"),
            "first@example.com first@example.com new@example.com");
}

TEST_F(ConversationAnonymizing, AStreamedAnswerComesBackAsAWholeOneWould) {
  const std::string conversation = new_conversation();
  anonymizer.anonymize(conversation,
                       "a@example.com b@example.com c@example.com d@example.com "
                       "e@example.com f@example.com g@example.com h@example.com "
                       "i@example.com j@example.com");
  const std::string answer = "Mail <PII_EMAIL_1> or <PII_EMAIL_10>, not <PII_EMAIL_9 or a < b>.";
  const std::string whole = anonymizer.deanonymize(conversation, answer);
  ASSERT_EQ(whole, "Mail a@example.com or j@example.com, not <PII_EMAIL_9 or a < b>.");
  // Cut in two at every place, and byte by byte.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    StreamDeanonymizer stream = anonymizer.stream_deanonymizer(conversation);
    std::string shown = stream.push(answer.substr(0, cut));
    shown += stream.push(answer.substr(cut));
    shown += stream.finish();
    EXPECT_EQ(shown, whole) << "cut at " << cut;
  }
  StreamDeanonymizer stream = anonymizer.stream_deanonymizer(conversation);
  std::string shown;
  for (char c : answer) shown += stream.push(std::string_view(&c, 1));
  EXPECT_EQ(shown + stream.finish(), whole);
}

// A value masked after the deanonymizer was made (a tool's result, before the
// model is asked again) comes back once it learns the mappings, in a whole text
// and in the answer, whose held start of a placeholder stays held.
TEST_F(ConversationAnonymizing, ADeanonymizerLearnsPlaceholdersMadeAfterIt) {
  const std::string conversation = new_conversation();
  anonymizer.anonymize(conversation, "I am a@example.com");
  StreamDeanonymizer stream = anonymizer.stream_deanonymizer(conversation);
  EXPECT_EQ(stream.restore("<PII_EMAIL_1>, <PII_PHONE_1>"), "a@example.com, <PII_PHONE_1>");
  std::string shown = stream.push("Mail <PII_EM");
  EXPECT_EQ(shown, "Mail ");
  EXPECT_EQ(anonymizer.anonymize(conversation, "phone +49 30 1234567"), "phone <PII_PHONE_1>");
  stream.learn(db.get_mappings_by_conversation_id(conversation));
  EXPECT_EQ(stream.restore("<PII_EMAIL_1>, <PII_PHONE_1>"), "a@example.com, +49 30 1234567");
  shown += stream.push("AIL_1> or call <PII_PH");
  shown += stream.push("ONE_1>.");
  EXPECT_EQ(shown + stream.finish(), "Mail a@example.com or call +49 30 1234567.");
}

TEST_F(ConversationAnonymizing, MixedUpTextsComeBackWhole) {
  // Texts pieced together from what the scanner looks at, with a fixed seed:
  // spans must be ordered, apart and cut only at ASCII bytes, and every text
  // must come back byte for byte.
  std::vector<std::string_view> pieces = {
      "0",  "4111", "1111", " ", "-",  ".",    "+49",     "@",    "example.com", "ü",     "日",
      "(",  ")",    "/",    "a", "DE", "89",   "00",      "<PII", "_EMAIL_1>",   "<PII_", "2024",
      "12", "555",  "\n",   ",", "#",  "3704", "münchen", "。",   "de89",        "例子"};
  for (std::string_view whole : {"bob@example.com", "+49 30 1234567", "4111111111111111",
                                 "DE89370400440532013000", "030 1234567"}) {
    pieces.push_back(whole);
  }
  std::mt19937 random(20240115);
  const std::string conversation = new_conversation();
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (auto count = random() % 40; count-- > 0;) text += pieces[random() % pieces.size()];
    std::size_t last_end = 0;
    for (const PersonalDataSpan& span : find_personal_data(text)) {
      EXPECT_LE(last_end, span.begin) << text;
      EXPECT_LT(span.begin, span.end) << text;
      ASSERT_LE(span.end, text.size()) << text;
      EXPECT_LT(static_cast<unsigned char>(text[span.begin]), 0x80) << text;
      EXPECT_LT(static_cast<unsigned char>(text[span.end - 1]), 0x80) << text;
      last_end = span.end;
    }
    EXPECT_EQ(anonymizer.deanonymize(conversation, anonymizer.anonymize(conversation, text)), text);
  }
}

TEST_F(ConversationAnonymizing, AMegabyteIsHandled) {
  // Ordinary text with personal data in it, then inputs that make naive
  // scanners go back over the same bytes again and again.
  std::string text;
  const std::string line =
      "Order 1234567890123456 of 2024-01-15T10:30:00Z costs 1.234,56 EUR; über bob@example.com, "
      "+49 30 1234567 or DE89 3704 0044 0532 0130 00. ";
  while (text.size() < (1u << 20)) text += line;
  const std::size_t lines = text.size() / line.size();
  EXPECT_EQ(find_personal_data(text).size(), 3 * lines);

  const std::string conversation = new_conversation();
  const std::string anonymized = anonymizer.anonymize(conversation, text);
  EXPECT_EQ(anonymized.find("bob@example.com"), std::string::npos);
  EXPECT_EQ(db.get_mappings_by_conversation_id(conversation).size(), 3u);
  EXPECT_EQ(saved_and_deanonymized(conversation, anonymized), text);

  for (const std::string_view unit :
       {"a.", "+4915123456789", "4", "<PII_", "DE89 ", "1-", "x@日本", "de89-", "4111."}) {
    std::string repeated;
    while (repeated.size() < (1u << 20)) repeated += unit;
    EXPECT_EQ(anonymizer.deanonymize(conversation, anonymizer.anonymize(conversation, repeated)),
              repeated)
        << unit;
  }
  std::string local_run(1u << 20, 'a');
  local_run += "@example.com";
  EXPECT_TRUE(find_personal_data(local_run).empty());
  // A domain over 253 bytes is none, however it would end if it were cut
  // (here its byte 254 is a dot).
  std::string long_domain = "a@xy";
  for (int k = 0; k < 100; ++k) long_domain += "ab.";
  long_domain += "com";
  EXPECT_TRUE(find_personal_data(long_domain).empty()) << long_domain;
}

}  // namespace
}  // namespace chat_host
