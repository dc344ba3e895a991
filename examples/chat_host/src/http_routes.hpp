// The host's URL scheme: which request goes to which operation of the chat
// service.
//
//   GET  /chatbots                                 list the chatbots
//   GET  /chatbots/{chatbot}                       one chatbot's settings and builder
//   POST /chatbots/{chatbot}/models/{model}/chat   {"message": "..."} -> the answer
//   POST /admin/reload                             reread the configuration file
//
// Path segments are percent-decoded and must be short and free of control
// characters; they are handed to the handler as ids and never touch the file
// system.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

#include "chat_service.hpp"

namespace chat_host {

boost::asio::awaitable<HttpAnswer> route(ChatService& service, boost::beast::http::verb method,
                                         std::string target, std::string body);

}  // namespace chat_host
