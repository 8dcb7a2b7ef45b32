/*
 * Small parsers for text read back from shells and URLs: removing quotes from shell values,
 * undoing printf %q quoting with plain unquoting as the fallback, and taking the host out of an
 * http or https URL.
 */
#include "provider/common/text.hpp"

#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"

namespace zorvane::provider {

std::string unquote_shell_value(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  // The size check keeps a lone quote as it is; mixed ends such as 'a" are also left unchanged.
  if (trimmed.size() >= 2 && trimmed.front() == trimmed.back() && (trimmed.front() == '"' || trimmed.front() == '\'')) {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

std::string unquote_printf_q(std::string_view text) {
  if (std::optional<std::string> word = util::unquote_shell_word(util::trim_unicode(text))) return std::move(*word);
  return unquote_shell_value(text);
}

std::optional<std::string> parse_http_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  rest = util::trim_unicode(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace zorvane::provider
