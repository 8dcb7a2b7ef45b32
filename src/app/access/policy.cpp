#include "app/access/policy.hpp"

#include "ascii/ascii.hpp"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <array>

namespace zorvane::app::access {

namespace {

std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool same_address(const std::string& a, const std::string& b) {
  boost::system::error_code ec_a, ec_b;
  boost::asio::ip::address left = boost::asio::ip::make_address(a, ec_a);
  boost::asio::ip::address right = boost::asio::ip::make_address(b, ec_b);
  return !ec_a && !ec_b && left == right;
}

bool is_localhost_or_subdomain(const std::string& name) {
  constexpr std::string_view kLocalhost = "localhost";
  return name == kLocalhost || (name.size() > kLocalhost.size() + 1 && name.ends_with(kLocalhost) &&
                                name[name.size() - kLocalhost.size() - 1] == '.');
}

}  // namespace

bool browser_origin_allowed(std::string_view origin, std::string_view host_header) {
  std::optional<Origin> page = parse_origin(origin);
  std::optional<Authority> target = parse_authority(host_header);
  if (!page || !target || page->scheme != "http") return false;
  return ascii::to_lower(page->authority.host) == ascii::to_lower(target->host) &&
         page->authority.port.value_or(80) == target->port.value_or(80);
}

Policy::Policy(std::string_view bind_host, std::string_view machine_name)
    : bind_host_(ascii::to_lower(without_brackets(bind_host))), machine_name_(ascii::to_lower(machine_name)) {}

bool Policy::names_this_machine(const std::string& name) const {
  // An address names this machine only as loopback or as the address the app is bound to: any
  // other literal (a public address, a neighbour's) is a rebinding page's way in.
  if (is_ip_literal(name)) return is_loopback_name(name) || same_address(name, bind_host_);
  // Only "localhost" has subdomains that never leave the machine: a machine named like a public
  // top-level domain ("dev") would otherwise admit every name under it.
  return is_localhost_or_subdomain(name) || (!bind_host_.empty() && name == bind_host_) ||
         (!machine_name_.empty() && name == machine_name_);
}

bool Policy::host_allowed(std::string_view host_header) const {
  std::optional<Authority> authority = parse_authority(host_header);
  return authority && names_this_machine(ascii::to_lower(authority->host));
}

std::optional<std::string> Policy::subdomain_label(std::string_view host_header) const {
  std::optional<Authority> authority = parse_authority(host_header);
  if (!authority || host_header.starts_with('[') || is_ip_literal(authority->host)) return std::nullopt;
  const std::string& name = authority->host;
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || !is_localhost_or_subdomain(ascii::to_lower(name))) return std::nullopt;
  return name.substr(0, dot);
}

std::string machine_host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

}  // namespace zorvane::app::access
