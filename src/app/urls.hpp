#pragma once

// The URLs the app prints, opens and hands to its children, and the loopback flag, from the
// configured host and the bound port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app {

// "http://{host}:{port}" where "::" and "[::]" become "[::1]" and "0.0.0.0" becomes "127.0.0.1";
// a bare IPv6 literal is bracketed.
std::string server_url(std::string_view host, std::uint16_t port);

// What the app prints and opens: "0.0.0.0" and "127.0.0.1" become "localhost", "::" and "[::]"
// become "[::1]"; a bare IPv6 literal is bracketed.
std::string display_url(std::string_view host, std::uint16_t port);

// The bind host is exactly "::1", "[::1]", "localhost" or "127.0.0.1".
bool is_loopback_bind_host(std::string_view host);

// ZORVANE_CONTROL_URL when set (even empty), else `built_in`; trailing "/" removed.
std::string control_base_url(const char* environment_value, std::string_view built_in);

}  // namespace zorvane::app
