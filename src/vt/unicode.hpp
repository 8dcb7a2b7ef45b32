#pragma once

namespace zorvane::vt {

// Columns a printed code point takes: 0 for combining and format characters, 2 for East
// Asian wide and full-width characters and emoji presentation, else 1.
int char_width(char32_t code_point);

}  // namespace zorvane::vt
