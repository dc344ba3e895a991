// What every pipeline of this host can do: answer one chat message.
//
// The library stores pipelines as `host::Pipeline` and never calls them. The
// host decides what a pipeline does; here each one derives from ChatPipeline
// and answers through `run`. The HTTP layer casts the handler's pipeline to
// ChatPipeline and awaits `run`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "vora_plugin/core/value.hpp"
#include "vora_plugin/host/pipeline.hpp"

namespace chat_host {

// One user turn.
struct ChatRequest {
  std::string message;
};

// The pipeline's answer: the text for the user and details for the caller
// (which prompt was filled, which documents were used, ...). Details never hold
// credentials.
struct ChatReply {
  std::string answer;
  vora_plugin::Map details;
};

class ChatPipeline : public vora_plugin::host::Pipeline {
 public:
  VORA_CLASS(ChatPipeline, "chat_host.pipelines", vora_plugin::host::Pipeline)

  // Answers one message. Runs on the host's event loop; a pipeline that waits
  // for something (a model server, a database) awaits it here.
  virtual boost::asio::awaitable<ChatReply> run(ChatRequest request) = 0;
};

}  // namespace chat_host
