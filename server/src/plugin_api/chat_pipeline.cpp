/*
 * Splits, counts and trims answer text for chat pipelines and supplies a stream that works on top
 * of run. apply_request_limits cuts a finished reply at the stop strings, then at the token limit,
 * and takes the usage figures from what is left. The stream given here waits for the whole reply
 * and then hands the answer to the sink piece by piece, so the sink gets nothing before run has
 * finished.
 */
#include "vora_chat_host/chat_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

std::vector<std::string> word_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A piece keeps the spaces in front of its word, so joining the pieces gives the text back: "
    // a  b " becomes " a", "  b" and " ".
    std::size_t word = text.find_first_not_of(' ', pos);
    if (word == std::string::npos) word = text.size();
    std::size_t end = text.find(' ', word);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

void for_each_option_text(ChatRequest& request, const std::function<void(std::string&)>& change) {
  for (std::string& stop : request.stop) change(stop);
  change(request.user);
}

std::int64_t count_words(const std::string& text) {
  std::int64_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void apply_request_limits(const ChatRequest& request, ChatReply& reply) {
  std::size_t cut = reply.answer.size();
  for (const std::string& stop : request.stop) {
    // An empty stop would be found at position 0 and cut the whole answer away.
    if (stop.empty()) continue;
    // find gives npos for a stop that does not occur, which never beats the answer's size;
    // otherwise the earliest match wins.
    cut = std::min(cut, reply.answer.find(stop));
  }
  reply.answer.resize(cut);
  // A token here is one piece of word_pieces: with a limit of 2, "a b c" becomes "a b".
  if (request.max_tokens) {
    std::vector<std::string> pieces = word_pieces(reply.answer);
    if (static_cast<std::int64_t>(pieces.size()) > *request.max_tokens) {
      pieces.resize(static_cast<std::size_t>(*request.max_tokens));
      std::string kept;
      for (const auto& piece : pieces) kept += piece;
      reply.answer = std::move(kept);
      reply.finish_reason = "length";
    }
  }
  std::int64_t prompt = 0;
  for (const ChatMessage& message : request.messages) prompt += count_words(message.content);
  if (request.messages.empty()) prompt = count_words(request.message);
  reply.usage = {prompt, count_words(reply.answer)};
}

boost::asio::awaitable<ChatReply> ChatPipeline::stream(ChatRequest request, PieceSink sink) {
  ChatReply reply = co_await run(std::move(request));
  for (std::string& piece : word_pieces(reply.answer)) co_await sink(std::move(piece));
  co_return reply;
}

bool ChatPipeline::passes_requests_on() const noexcept { return false; }

VORA_CHAT_HOST_API_END
}  // namespace chat_host
