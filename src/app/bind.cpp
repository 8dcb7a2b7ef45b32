/*
 * Finds the app's listening socket. Each candidate port is turned into endpoints: a literal
 * address directly, a host name by a blocking lookup. bind_first tries those endpoints in order,
 * and bind_available moves on to the next port only while binding fails with "address in use".
 */
#include "app/bind.hpp"

#include "util/error.hpp"
#include "util/error_code.hpp"

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace zorvane::app {

namespace {

using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> resolve(std::string_view host, std::uint16_t port) {
  std::string name(host);
  // A bracketed IPv6 literal such as "[::1]" loses its brackets so that make_address can read it.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(name, ec);
  if (!ec) return {tcp::endpoint(address, port)};
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(name, std::to_string(port), ec);
  if (ec) throw util::io_error_from(ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) throw util::Error("could not resolve to any address");
  return endpoints;
}

// Binds the first address that takes; the last error otherwise.
tcp::acceptor bind_first(const asio::any_io_executor& executor, const std::vector<tcp::endpoint>& endpoints,
                         boost::system::error_code& last) {
  for (const tcp::endpoint& endpoint : endpoints) {
    // A failed step leaves its error in `last`, and this acceptor is closed as it goes out of
    // scope; the next endpoint gets a fresh one.
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), last);
    if (last) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(endpoint, last);
    if (!last) acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (!last) return acceptor;
  }
  return tcp::acceptor(executor);
}

}  // namespace

BoundListener bind_available(const asio::any_io_executor& executor, std::string_view host, std::uint16_t port,
                             const std::function<void(const std::string&)>& notice) {
  // Unsigned so that the +1 after 65535 cannot wrap to 0; the check below ends the search at 65535
  // anyway.
  unsigned candidate = port;
  for (int attempt = 0; attempt < 100; ++attempt, ++candidate) {
    const std::string address = std::string(host) + ":" + std::to_string(candidate);
    boost::system::error_code error;
    tcp::acceptor acceptor(executor);
    try {
      acceptor = bind_first(executor, resolve(host, static_cast<std::uint16_t>(candidate)), error);
    } catch (const util::Error& lookup) {
      throw util::Error("failed to bind " + address + ": " + lookup.what());
    }
    if (acceptor.is_open()) {
      // With a preferred port of 0 the system picks one, so the port is read back from the socket.
      const std::uint16_t bound = acceptor.local_endpoint().port();
      return BoundListener{std::move(acceptor), bound};
    }
    if (error != asio::error::address_in_use || candidate == 65535) {
      throw util::Error("failed to bind " + address + ": " + util::io_error_from(error).what());
    }
    // Only the first busy port is announced: with 8080 busy the notice reads "trying 8081", and
    // later busy ports pass silently.
    if (attempt == 0) {
      notice("Port " + std::to_string(candidate) + " is in use, trying " + std::to_string(candidate + 1) +
             " instead.\n");
    }
  }
  throw util::Error("no available app port found in range " + std::to_string(port) +
                    "..=" + std::to_string(static_cast<unsigned>(port) + 99));
}

}  // namespace zorvane::app
