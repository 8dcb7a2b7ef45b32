/*
 * Loads world.toml into a WorldConfig. from_file reads the file and checks UTF-8; from_text bounds
 * nesting, parses TOML, trims surplus positional elements, renders the tree to JSON and decodes it
 * with the json codec; check then validates what decoding cannot. A decode error's offset is
 * mapped back through the rendered text to a TOML region and key path, so the message points into
 * the user's file. Every failure is a WorldConfigError, whose Kind picks the message prefix.
 */
#include "world/config.hpp"

#include "ascii/ascii.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/toml_nesting.hpp"
#include "util/whitespace.hpp"
#include "world/toml_json.hpp"

#include <toml++/toml.h>

#include <regex>
#include <tuple>

namespace zorvane::world {

namespace {

std::string display(const std::filesystem::path& path) { return utf8::lossy(path.string()); }

// Read and Parse return inside the switch; Invalid leaves it and takes the shared line after it.
std::string error_text(WorldConfigError::Kind kind, const std::filesystem::path& path, const std::string& detail) {
  switch (kind) {
    case WorldConfigError::Kind::Read:
      return "failed to read " + display(path) + ": " + detail;
    case WorldConfigError::Kind::Parse:
      return "failed to parse " + display(path) + ": " + detail;
    case WorldConfigError::Kind::Invalid:
      break;
  }
  return "invalid world config " + display(path) + ": " + detail;
}

// The codec appends where it stopped in the JSON text; the TOML place replaces it.
std::string without_json_position(const std::string& message) {
  static const std::regex kPosition(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, kPosition, "");
}

// The positional form of a record may carry values past its last member; they are dropped from
// the tree before it is read, walking the records' own declarations.
template <class T>
void drop_extra_elements(toml::node& node);

// Types that hold no record need nothing dropped.
template <class T>
struct ExtraElements {
  static void drop(toml::node&) {}
};

template <class T>
struct ExtraElements<std::optional<T>> {
  static void drop(toml::node& node) { drop_extra_elements<T>(node); }
};

template <class T>
struct ExtraElements<std::vector<T>> {
  static void drop(toml::node& node) {
    if (toml::array* array = node.as_array()) {
      for (toml::node& element : *array) drop_extra_elements<T>(element);
    }
  }
};

// Chosen for records, meaning types that declare json_fields; optionals and vectors above pass
// their element type down to it.
template <class T>
requires requires { T::json_fields(); }
struct ExtraElements<T> {
  static void drop(toml::node& node) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    if (toml::array* array = node.as_array()) {
      // Example: a three-field record written as [a, b, c, d] keeps [a, b, c]; each kept element
      // is then walked with the type of the field at its index.
      if (array->size() > count) array->truncate(count);
      std::apply(
          [&](const auto&... field) {
            // The comma fold visits fields in declaration order, pairing field i with element i
            // while elements remain.
            std::size_t index = 0;
            ((index < array->size() ? drop_member(field, *array->get(index)) : void(), ++index), ...);
          },
          fields);
    } else if (toml::table* table = node.as_table()) {
      // In table form only the keys named by fields are walked; other keys are left in place.
      std::apply(
          [&](const auto&... field) {
            ((table->contains(field.name) ? drop_member(field, *table->get(field.name)) : void()), ...);
          },
          fields);
    }
  }

  template <class Field>
  static void drop_member(const Field&, toml::node& member) {
    drop_extra_elements<typename Field::Type>(member);
  }
};

template <class T>
void drop_extra_elements(toml::node& node) {
  ExtraElements<T>::drop(node);
}

// Also true for a first word that is only whitespace, as judged by util::is_blank.
bool lacks_executable(const std::vector<std::string>& command) {
  return command.empty() || util::is_blank(command.front());
}

// A program's arguments end at a NUL byte: the process would get less than the run records.
std::optional<std::size_t> word_with_nul(const std::vector<std::string>& command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i].find('\0') != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace

WorldConfigError::WorldConfigError(Kind kind, const std::filesystem::path& path, const std::string& detail)
    : error::Error(error_text(kind, path, detail)), kind_(kind), path_(path), detail_(detail) {}

std::optional<std::string> check(const WorldConfig& config) {
  if (util::is_blank(config.name)) return "name must be non-empty";
  if (config.run.command && lacks_executable(*config.run.command)) {
    return "run.command must contain at least one non-empty executable";
  }
  // Checked after the executable test, so an empty command reports that message first. Example:
  // ["sh", "a\0b"] gives "run.command[1] must not contain a NUL byte".
  if (const auto word = config.run.command ? word_with_nul(*config.run.command) : std::nullopt) {
    return "run.command[" + std::to_string(*word) + "] must not contain a NUL byte";
  }
  for (std::size_t i = 0; i < config.run.sidecar.size(); ++i) {
    if (lacks_executable(config.run.sidecar[i].command)) {
      return "run.sidecar[" + std::to_string(i) + "].command must contain a non-empty executable";
    }
    if (const auto word = word_with_nul(config.run.sidecar[i].command)) {
      return "run.sidecar[" + std::to_string(i) + "].command[" + std::to_string(*word) +
             "] must not contain a NUL byte";
    }
  }
  // Absent is allowed; present but empty is refused.
  if (config.sandbox.deps_root && config.sandbox.deps_root->empty())
    return "sandbox.deps_root must be a non-empty path";
  if (config.transport.type) {
    // Compared trimmed and case-insensitively, so " HTTP " passes, while the error quotes the
    // value as written.
    const std::string type = ascii::to_lower(util::trim_unicode(*config.transport.type));
    if (type != "http" && type != "dds") {
      return "transport.type '" + *config.transport.type + "' is not recognized; expected one of: http, dds";
    }
  }
  return std::nullopt;
}

WorldConfig from_text(const std::filesystem::path& path, std::string_view text) {
  // The nesting bound is checked on the raw text before toml::parse, so deeply nested input is
  // refused before parsing.
  if (util::toml_nesting_bound(text) > util::kTomlNestingLimit) {
    throw WorldConfigError(WorldConfigError::Kind::Parse, path,
                           "TOML nesting is deeper than " + std::to_string(util::kTomlNestingLimit) + " levels");
  }
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {  // toml++ reports syntax errors by exception
    const toml::source_region& source = e.source();
    std::optional<SourceRegion> region;
    // A begin line of 0 means toml++ gave no position, and the region stays empty.
    if (source.begin.line != 0) {
      region = SourceRegion{source.begin.line, source.begin.column, source.end.line, source.end.column};
    }
    throw WorldConfigError(WorldConfigError::Kind::Parse, path,
                           toml_error_text(text, region, std::string(e.description()), ""));
  }
  // Must run before rendering, so the decoder never sees elements beyond a record's fields.
  drop_extra_elements<WorldConfig>(document);
  const TomlJson rendered = TomlJson::render(document);
  WorldConfig config;
  try {
    config = json::decode<WorldConfig>(rendered.text());
  } catch (const json::DecodeError& e) {
    // Maps the decode error's offset in the JSON text to the TOML region and key path it came
    // from.
    const TomlJson::Place place = rendered.place_of(e.offset());
    throw WorldConfigError(WorldConfigError::Kind::Parse, path,
                           toml_error_text(text, place.region, without_json_position(e.what()), place.keys));
  }
  // check sees only a config that decoded; its message becomes an Invalid error.
  if (auto message = check(config)) throw WorldConfigError(WorldConfigError::Kind::Invalid, path, *message);
  return config;
}

WorldConfig from_file(const std::filesystem::path& path) {
  std::string text;
  try {
    // Both read failures and invalid UTF-8 are Kind::Read, so neither reaches the TOML parser.
    text = util::read_file(path);
  } catch (const util::IoError& e) {
    throw WorldConfigError(WorldConfigError::Kind::Read, path, e.what());
  }
  if (!utf8::is_valid(text)) {
    throw WorldConfigError(WorldConfigError::Kind::Read, path, "stream did not contain valid UTF-8");
  }
  return from_text(path, text);
}

WorldConfig from_game_dir(const std::filesystem::path& world_dir) { return from_file(world_dir / "world.toml"); }

}  // namespace zorvane::world
