#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace zorvane::world {

// Where a value stood in the TOML source: 1-based line and column of its first character, and
// of the character after it when known (0 when not).
struct SourceRegion {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
};

// A TOML document rendered as JSON for the generic codec, with each JSON value's place in the
// source, so that a decoding failure can point at the TOML text. Tables become objects,
// arrays arrays, date-times one-member objects ({"$datetime": "..."}), so they read as records
// with every key absent or as "a map" where a value is wanted.
class TomlJson {
 public:
  static TomlJson render(const toml::table& root);

  const std::string& text() const { return text_; }

  // The innermost value holding JSON offset `offset`: its source region (when the TOML reader
  // kept one) and its dotted key path.
  struct Place {
    std::optional<SourceRegion> region;
    std::string keys;
  };
  Place place_of(std::size_t offset) const;

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
    std::optional<SourceRegion> region;
    std::string keys;
  };
  friend class TomlJsonWriter;

  std::string text_;
  std::vector<Span> spans_;
};

// A TOML reader error laid out for people: with a region, the lines
//   "TOML parse error at line {}, column {}", a gutter ending in "|", the source line after its
//   number and " | ", carets under the region, then the message;
// without one, the message and, when `keys` is not empty, "in `{keys}`". Every line ends in "\n".
std::string toml_error_text(std::string_view source, const std::optional<SourceRegion>& region,
                            std::string_view message, std::string_view keys);

}  // namespace zorvane::world
