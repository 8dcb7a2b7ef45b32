/*
 * Builds the command-line value kinds: each kind attaches a converter that checks the raw argument
 * while parsing and returns an error message or nothing, and the read_ functions turn an already
 * accepted value into its typed field.
 */
#include "cli/values.hpp"

#include "cli/command.hpp"
#include "utf8/utf8.hpp"

#include <charconv>

namespace zorvane::cli {

namespace {

std::optional<std::string> text_value(const std::string& v) {
  if (!utf8::is_valid(v)) return "invalid UTF-8 was detected in one or more arguments";
  return std::nullopt;
}

// from_chars takes no sign or spaces, so "-1" parses and fails the range check ("-1 is not in
// 0..=65535"), while "80x" stops early and leaves trailing text ("invalid digit found in string");
// out of range is tested first so a huge number gets its own message.
std::optional<std::string> u16_value(const std::string& v) {
  if (v.empty()) return "cannot parse integer from empty string";
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || p != v.data() + v.size()) return "invalid digit found in string";
  if (n < 0 || n > 65535) return v + " is not in 0..=65535";
  return std::nullopt;
}

std::optional<std::string> install_policy_value(const std::string& v) {
  auto r = provider::install_policy_from_str(v);
  if (auto* message = std::get_if<std::string>(&r)) return *message;
  return std::nullopt;
}

}  // namespace

args::Arg text(args::Arg a) { return std::move(a).with_converter(text_value); }
args::Arg path(args::Arg a) { return std::move(a).as_path(); }
args::Arg u16(args::Arg a) { return std::move(a).with_converter(u16_value); }
args::Arg install_policy(args::Arg a) { return std::move(a).with_converter(install_policy_value); }

// Relies on the u16 converter having accepted the value, so stoul sees only digits within
// 0..=65535 and the cast keeps the number.
std::uint16_t read_u16(args::Matches& m, const std::string& id) {
  return static_cast<std::uint16_t>(std::stoul(required(m, id)));
}

// Relies on the install_policy converter having accepted the text, so the variant is known to hold
// a policy and not a message.
vocabulary::InstallPolicy read_install_policy(args::Matches& m, const std::string& id) {
  return std::get<vocabulary::InstallPolicy>(provider::install_policy_from_str(required(m, id)));
}

}  // namespace zorvane::cli
