#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zorvane::vt {

// A cell colour packed into 32 bits: kind in bits 24-25, value below.
class Color {
 public:
  enum class Kind : std::uint8_t { Default = 0, Indexed = 1, Rgb = 2 };

  constexpr Color() = default;
  static constexpr Color indexed(std::uint8_t index) { return Color(1u << 24 | index); }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(2u << 24 | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b);
  }
  static constexpr Color from_packed(std::uint32_t packed) { return Color(packed); }

  constexpr Kind kind() const { return static_cast<Kind>(value_ >> 24); }
  constexpr bool is_default() const { return value_ == 0; }
  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(value_); }
  constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(value_ >> 16); }
  constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(value_ >> 8); }
  constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(value_); }
  constexpr std::uint32_t packed() const { return value_; }

  friend constexpr bool operator==(Color, Color) = default;

 private:
  constexpr explicit Color(std::uint32_t value) : value_(value) {}
  std::uint32_t value_ = 0;
};

// Attribute bits of a style.
enum Attribute : std::uint8_t {
  kBold = 1,
  kDim = 2,
  kItalic = 4,
  kUnderline = 8,
  kInverse = 16,
  kBlink = 32,
  kConcealed = 64,
  kStrikethrough = 128,
};
inline constexpr std::uint8_t kAttributeMask = 255;

enum class ColorTarget { Foreground, Background };

// The numeric parameters of one SGR sequence (at most 1 + 5 + 5 + 5).
struct SgrParameters {
  std::array<std::uint32_t, 16> values{};
  std::size_t size = 0;
  void push(std::uint32_t value) {
    if (size < values.size()) values[size++] = value;
  }
};

// Appends a colour's SGR parameters; indexed colours always use the 256-colour form.
void push_color_parameters(SgrParameters& parameters, Color color, ColorTarget target);

// The look of one character cell, also the emulator's current pen.
struct Style {
  std::uint8_t attributes = 0;
  Color foreground;
  Color background;

  bool has(Attribute attribute) const { return (attributes & attribute) != 0; }
  void set(Attribute attribute, bool on) { attributes = on ? (attributes | attribute) : (attributes & ~attribute); }
  bool bold() const { return has(kBold); }
  bool dim() const { return has(kDim); }
  bool italic() const { return has(kItalic); }
  bool underline() const { return has(kUnderline); }
  bool inverse() const { return has(kInverse); }
  bool blink() const { return has(kBlink); }
  bool concealed() const { return has(kConcealed); }
  bool strikethrough() const { return has(kStrikethrough); }
  bool is_default() const { return attributes == 0 && foreground.is_default() && background.is_default(); }

  // Appends the SGR sequence that turns `current` into this style and makes it current:
  // nothing when equal, ESC[0m for the default style, else ESC[0;...m with both colours.
  void write(std::string& out, Style& current) const;

  friend bool operator==(const Style&, const Style&) = default;
};

// Appends `value` in decimal.
void append_decimal(std::string& out, std::uint32_t value);

}  // namespace zorvane::vt
