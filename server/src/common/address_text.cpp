/*
 * Builds the host and port text used in messages; the endpoint form goes through the string form.
 */
#include "common/address_text.hpp"

namespace chat_host {

std::string address_text(const std::string& host, unsigned short port) {
  // Only IPv6 addresses contain a colon: ::1 with port 8080 gives [::1]:8080, keeping the port
  // distinct.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return address_text(endpoint.address().to_string(), endpoint.port());
}

}  // namespace chat_host
