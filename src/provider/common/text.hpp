#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::provider {

// Trimmed; one pair of matching surrounding quotes (both " or both ') removed. Nothing else is
// unescaped.
std::string unquote_shell_value(std::string_view text);

// The word bash's `printf %q` wrote, trimmed and read back (util::unquote_shell_word). Text that
// is not such a word comes back as unquote_shell_value gives it.
std::string unquote_printf_q(std::string_view text);

// The host of an "http://" or "https://" URL (user information, port and path dropped);
// nothing for another scheme or an empty host. A bracketed IPv6 address gives "[".
std::optional<std::string> parse_http_host(std::string_view url);

}  // namespace zorvane::provider
