/*
 * Formats decimal numbers and the SGR sequences that switch the receiver's pen from one style to
 * another.
 */
#include "vt/style.hpp"

namespace zorvane::vt {

// Ten digits hold the largest uint32 (4294967295). They are produced in reverse and then copied
// out in order; the do-while writes "0" for zero.
void append_decimal(std::string& out, std::uint32_t value) {
  char buffer[10];
  std::size_t length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) out.push_back(buffer[--length]);
}

void push_color_parameters(SgrParameters& parameters, Color color, ColorTarget target) {
  const bool foreground = target == ColorTarget::Foreground;
  switch (color.kind()) {
    case Color::Kind::Default:
      parameters.push(foreground ? 39 : 49);
      break;
    case Color::Kind::Indexed:
      parameters.push(foreground ? 38 : 48);
      parameters.push(5);
      parameters.push(color.index());
      break;
    case Color::Kind::Rgb:
      parameters.push(foreground ? 38 : 48);
      parameters.push(2);
      parameters.push(color.red());
      parameters.push(color.green());
      parameters.push(color.blue());
      break;
  }
}

// The sequence always starts with 0, so attributes the style lacks are reset, and both colours are
// always stated. Bold with indexed foreground 196 and the default background gives
// ESC[0;1;38;5;196;49m.
void Style::write(std::string& out, Style& current) const {
  if (*this == current) return;
  current = *this;
  if (is_default()) {
    out += "\x1b[0m";
    return;
  }
  SgrParameters parameters;
  parameters.push(0);
  // The codes are ordered by SGR number, not by bit: inverse (bit 16) maps to 7 and blink (bit 32)
  // to 5.
  static constexpr std::pair<Attribute, std::uint32_t> kCodes[] = {{kBold, 1},      {kDim, 2},          {kItalic, 3},
                                                                   {kUnderline, 4}, {kBlink, 5},        {kInverse, 7},
                                                                   {kConcealed, 8}, {kStrikethrough, 9}};
  for (const auto& [attribute, code] : kCodes) {
    if (has(attribute)) parameters.push(code);
  }
  push_color_parameters(parameters, foreground, ColorTarget::Foreground);
  push_color_parameters(parameters, background, ColorTarget::Background);
  out += "\x1b[";
  for (std::size_t i = 0; i < parameters.size; ++i) {
    if (i != 0) out.push_back(';');
    append_decimal(out, parameters.values[i]);
  }
  out.push_back('m');
}

}  // namespace zorvane::vt
