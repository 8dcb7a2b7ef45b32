#pragma once

#include <string>
#include <string_view>

namespace zorvane::util {

// The word in a form a POSIX shell reads back as that same word: unchanged when it is made only
// of ASCII letters, digits and "-./:@_", otherwise wrapped in single quotes ('' for the empty word).
std::string shell_quote(std::string_view word);

}  // namespace zorvane::util
