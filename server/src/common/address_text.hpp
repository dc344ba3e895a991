// Network addresses as the host's messages write them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace chat_host {

// "host:port": an IPv6 address in brackets.
std::string address_text(const std::string& host, unsigned short port);
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace chat_host
