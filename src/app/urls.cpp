#include "app/urls.hpp"

#include <string>

namespace zorvane::app {

namespace {

std::string url_host(std::string_view host) {
  // A colon marks a bare IPv6 literal, which needs brackets before the port: "::1" gives "[::1]",
  // while "[::1]" is kept as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string url(std::string_view host, std::uint16_t port) {
  return "http://" + url_host(host) + ":" + std::to_string(port);
}

}  // namespace

std::string server_url(std::string_view host, std::uint16_t port) {
  // A wildcard bind is no address to connect to, so the loopback address of the same family stands
  // in.
  if (host == "::" || host == "[::]") return url("[::1]", port);
  if (host == "0.0.0.0") return url("127.0.0.1", port);
  return url(host, port);
}

std::string display_url(std::string_view host, std::uint16_t port) {
  if (host == "0.0.0.0" || host == "127.0.0.1") return url("localhost", port);
  if (host == "::" || host == "[::]") return url("[::1]", port);
  return url(host, port);
}

bool is_loopback_bind_host(std::string_view host) {
  return host == "::1" || host == "[::1]" || host == "localhost" || host == "127.0.0.1";
}

std::string control_base_url(const char* environment_value, std::string_view built_in) {
  std::string base = environment_value ? std::string(environment_value) : std::string(built_in);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace zorvane::app
