#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// The word in a form a POSIX shell reads back as that same word: unchanged when it is made only
// of ASCII letters, digits and "-./:@_", otherwise wrapped in single quotes ('' for the empty word).
std::string shell_quote(std::string_view word);

// The word always wrapped in single quotes, each ' written as '\'' (for a line built to be read
// back by a shell, where every word is quoted alike).
std::string single_quote(std::string_view word);

// The word that a shell word written by shell_quote or by bash's `printf %q` stands for:
// backslash escapes, '...' and $'...' (with its C escapes: \n, \xHH, \NNN octal, ...) undone,
// other bytes kept. Nothing when it is not such a word: a quote that does not close, or a double
// quote (which neither writes).
std::optional<std::string> unquote_shell_word(std::string_view word);

}  // namespace zorvane::util
