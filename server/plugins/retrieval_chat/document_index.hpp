// A small document set searched by word overlap: the retrieval step of the
// "retrieval" pipelines, with no embeddings and no network.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vora_plugin/core/value.hpp"

namespace chat_host {

struct Document {
  std::string title;
  std::string text;
};

struct DocumentMatch {
  const Document* document;
  std::size_t score;  // number of distinct query words the document contains
};

// The words that searching compares: lower-case runs of letters and digits,
// without common English stop words, with a plural "s" dropped.
std::set<std::string> words_of(std::string_view text);

class DocumentIndex {
 public:
  explicit DocumentIndex(std::vector<Document> documents);

  // The documents sharing the most words with `query`, best first (ties keep
  // the set's order), at most `limit`; documents sharing no word are left out.
  std::vector<DocumentMatch> search(std::string_view query, std::size_t limit) const;
  std::size_t size() const noexcept { return documents_.size(); }

 private:
  std::vector<Document> documents_;
  std::vector<std::set<std::string>> words_;
};

// Documents from JSON: an array of {"title": text, "text": text}. Throws
// vora_plugin::ValueError naming `where` and the faulty entry.
std::vector<Document> documents_from_json(const vora_plugin::Value& json, std::string_view where);

// The document sets compiled into the program (data/documents.json), by name.
const vora_plugin::Map& bundled_document_sets();

}  // namespace chat_host
