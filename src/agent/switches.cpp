/*
 * Reads on/off and unsigned-number switches from the environment without trimming, and counts the
 * non-blank lines of a file.
 */
#include "agent/switches.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/whitespace.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zorvane::agent {

namespace {

bool enabled(const char* name) {
  const char* value = std::getenv(name);
  // An unset value or one that is not valid UTF-8 counts as on. "OFF" lowers to "off" and turns
  // the switch off, while " off" with its space stays on.
  if (!value || !utf8::is_valid(value)) return true;
  const std::string lower = ascii::to_lower(value);
  return lower != "0" && lower != "no" && lower != "off" && lower != "false";
}

}  // namespace

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string_view digits = value;
  // Only one leading "+" is dropped; "-5" or "++5" fail at the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests number*10+digit <= UINT64_MAX without overflowing. With 1844674407370955161
    // already read, a final 5 fits (giving UINT64_MAX), but a final 6 exceeds (UINT64_MAX-6)/10 =
    // 1844674407370955160 and gives the fallback.
    if (number > (UINT64_MAX - digit) / 10) return fallback;
    number = number * 10 + digit;
  }
  return number;
}

bool kimi_autoloop_enabled() { return enabled("ZORVANE_KIMI_AUTOLOOP_WATCHER"); }

bool recovery_watchdog_enabled() { return enabled("ZORVANE_CLAUDE_RECOVERY"); }

std::size_t count_nonempty_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  // Invalid bytes are replaced, so is_blank always sees valid text.
  const std::string content = utf8::lossy(text.str());
  std::size_t count = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    // A last line without a newline still counts, and a trailing newline adds no empty line;
    // "a\n\n b" counts 2.
    const std::size_t end = rest.find('\n');
    if (!util::is_blank(rest.substr(0, end))) ++count;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace zorvane::agent
