#pragma once

// A bound on how deeply a TOML text nests, found by scanning it without parsing. The TOML reader
// builds and tears down its tree recursively, so a text nested thousands of levels deep (dotted
// keys cost a few bytes a level) would overflow the stack: such a text is refused before it is
// parsed.

#include <cstddef>
#include <string_view>

namespace zorvane::util {

// The deepest level any table, array or value of `text` can reach, never less than the real
// depth (top-level values are at 1): each dot outside strings and comments counts as a level of
// its key, each "[" or "{" of a value opens one, a table header "[a.b]" sets the level of what
// follows it. Dots of numbers count too, so the bound may exceed the real depth by one.
std::size_t toml_nesting_bound(std::string_view text);

// Above this bound a TOML text is refused unparsed; the JSON reader's limit is the same.
inline constexpr std::size_t kTomlNestingLimit = 128;

}  // namespace zorvane::util
