/*
 * Ranks documents by how many distinct query words they contain, with queries and documents cut
 * into words by the same function. The index works out each document's word set once, at
 * construction, so a search only does set lookups. Documents arrive as parsed JSON, whose shape
 * and count are checked while they are copied out. Matches point into the index's own document
 * vector and must not outlive the index.
 */
#include "document_index.hpp"

#include <algorithm>
#include <cctype>

#include "embedded_data.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

constexpr std::size_t kMaxDocuments = 1000;

const std::set<std::string, std::less<>>& stop_words() {
  static const std::set<std::string, std::less<>> words = {
      "a",    "an",    "and",   "are",  "as",  "at",   "be",     "by",  "can",
      "do",   "does",  "for",   "from", "how", "i",    "in",     "is",  "it",
      "me",   "my",    "of",    "on",   "or",  "our",  "should", "so",  "that",
      "the",  "their", "there", "this", "to",  "up",   "was",    "we",  "what",
      "when", "where", "which", "who",  "why", "will", "with",   "you", "your"};
  return words;
}

// Takes unsigned char because std::isalnum is undefined for the negative values a plain char can
// hold. In the default "C" locale, bytes above 127 are not word characters and so end a word.
bool is_word_char(unsigned char c) { return std::isalnum(c) != 0; }

}  // namespace

std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::string word;
    while (i < text.size() && is_word_char(static_cast<unsigned char>(text[i]))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      ++i;
    }
    // "refunds" becomes "refund", while "gas" is too short and "class" ends in "ss", so both stay
    // whole.
    if (word.size() > 3 && word.back() == 's' && word[word.size() - 2] != 's') word.pop_back();
    if (!stop_words().contains(word)) words.insert(std::move(word));
  }
  return words;
}

DocumentIndex::DocumentIndex(std::vector<Document> documents) : documents_(std::move(documents)) {
  words_.reserve(documents_.size());
  for (const auto& document : documents_) {
    std::set<std::string> words = words_of(document.title);
    // One set holds title and text words, so a word found in both counts once.
    words.merge(words_of(document.text));
    // words_[i] must belong to documents_[i]; search() relies on the shared position.
    words_.push_back(std::move(words));
  }
}

std::vector<DocumentMatch> DocumentIndex::search(std::string_view query, std::size_t limit) const {
  const std::set<std::string> query_words = words_of(query);
  std::vector<DocumentMatch> matches;
  for (std::size_t i = 0; i < documents_.size(); ++i) {
    std::size_t score = 0;
    for (const auto& word : query_words) score += words_[i].contains(word) ? 1 : 0;
    if (score > 0) matches.push_back({&documents_[i], score});
  }
  // A stable sort keeps equal scores in document order: scores 1, 2, 2 come out as second, third,
  // first.
  std::stable_sort(
      matches.begin(), matches.end(),
      [](const DocumentMatch& a, const DocumentMatch& b) { return a.score > b.score; });
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

std::vector<Document> documents_from_json(const vp::Value& json, std::string_view where) {
  const vp::List* list = json.if_list();
  if (list == nullptr) {
    throw vp::ValueError(std::string(where) + ": expected an array of documents");
  }
  if (list->size() > kMaxDocuments) {
    throw vp::ValueError(std::string(where) + ": more than " + std::to_string(kMaxDocuments) +
                         " documents");
  }
  std::vector<Document> documents;
  std::size_t index = 0;
  for (const vp::Value& item : *list) {
    const vp::Map* entry = item.if_map();
    // An item that is not an object leaves both pointers null, so the one check below covers it
    // too.
    const vp::Value* title = entry ? entry->find("title") : nullptr;
    const vp::Value* text = entry ? entry->find("text") : nullptr;
    if (title == nullptr || !title->is_string() || text == nullptr || !text->is_string()) {
      throw vp::ValueError(std::string(where) + ": document " + std::to_string(index) +
                           " needs a \"title\" and a \"text\" string");
    }
    documents.push_back({title->as_string(), text->as_string()});
    ++index;
  }
  return documents;
}

const vp::Map& bundled_document_sets() {
  // Parsed on the first call and kept as a map of its own, because the parsed value is a
  // temporary.
  static const vp::Map sets = vp::parse_json(embedded::bundled_documents_json).as_map();
  return sets;
}

}  // namespace chat_host
