#pragma once

// Who may use the app, checked for every request before anything else.
//
// Host: a page on a name the attacker controls that resolves to this machine (DNS rebinding)
// reads and writes as if it were the app's own, so the Host header must name a loopback address,
// the bound address, "localhost" or a subdomain of it (run servers are addressed as
// "{id}.localhost"), or exactly the bound host or the machine's host name: a machine named like a
// public top-level domain must not let every name under it through. A request without Host (no
// browser sends one) passes.
//
// Origin: pages on other loopback ports (worlds, replays, web previews) run agent-written code, so
// a WebSocket upgrade, or any request other than GET and HEAD, that carries an Origin must come
// from the app's own origin: http, and the very host and port the request was sent to. "null" is
// refused; no Origin (curl, UI agents) passes.

#include "app/access/names.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app::access {

// Whether `origin` is the origin of a page served at `host_header` by this (plain HTTP) server:
// the same host (without regard to case; IPv6 without brackets) and the same port (80 when
// absent). False for a missing, opaque ("null") or unreadable origin or Host.
bool browser_origin_allowed(std::string_view origin, std::string_view host_header);

class Policy {
 public:
  // `bind_host` as configured (brackets allowed); `machine_name` the machine's host name.
  Policy(std::string_view bind_host, std::string_view machine_name);

  // The Host header's value; true when it names this machine as above.
  bool host_allowed(std::string_view host_header) const;

  // The first label of an admitted subdomain name ("{label}.localhost", any port), as written:
  // the servers the app forwards to by name. Nothing for any other Host, IP literals included.
  std::optional<std::string> subdomain_label(std::string_view host_header) const;

 private:
  bool names_this_machine(const std::string& name) const;

  std::string bind_host_;
  std::string machine_name_;
};

// gethostname(), empty when it fails.
std::string machine_host_name();

}  // namespace zorvane::app::access
