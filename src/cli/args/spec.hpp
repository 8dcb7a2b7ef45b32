#pragma once

// The description of a command line: commands, their nested commands and their arguments.
// The parser (parser.hpp) matches words against it and renders help from it, so the help
// screen and what is accepted can never disagree.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::cli::args {

// Checks (and may normalise) one value; returns an error message when the value is refused.
using Converter = std::function<std::optional<std::string>(const std::string& value)>;

struct Arg {
  enum class Kind {
    Positional,  // [NAME] or <NAME>
    Option,      // --long VALUE
    Flag,        // --long
    Trailing,    // [-- NAME...]: every word after "--"
  };

  std::string id;
  Kind kind = Kind::Option;
  std::string long_name;  // without "--"
  char short_name = 0;
  std::string value_name;
  std::optional<std::string> default_value;
  std::string help;
  bool hidden = false;
  bool required = false;
  std::vector<std::string> possible_values;
  Converter convert;  // absent: any text
  bool path = false;  // a path: the empty value is refused

  // Builders, so a command table reads like a table.
  static Arg positional(std::string id, std::string value_name) {
    Arg a;
    a.id = std::move(id);
    a.kind = Kind::Positional;
    a.value_name = std::move(value_name);
    return a;
  }
  static Arg option(std::string id, std::string value_name) {
    Arg a;
    a.id = id;
    a.kind = Kind::Option;
    a.long_name = long_name_of(id);
    a.value_name = std::move(value_name);
    return a;
  }
  static Arg flag(std::string id) {
    Arg a;
    a.id = id;
    a.kind = Kind::Flag;
    a.long_name = long_name_of(id);
    return a;
  }
  static Arg trailing(std::string id, std::string value_name) {
    Arg a;
    a.id = std::move(id);
    a.kind = Kind::Trailing;
    a.value_name = std::move(value_name);
    return a;
  }
  Arg&& with_short(char c) && {
    short_name = c;
    return std::move(*this);
  }
  Arg&& with_default(std::string v) && {
    default_value = std::move(v);
    return std::move(*this);
  }
  Arg&& with_help(std::string h) && {
    help = std::move(h);
    return std::move(*this);
  }
  Arg&& as_hidden() && {
    hidden = true;
    return std::move(*this);
  }
  Arg&& as_required() && {
    required = true;
    return std::move(*this);
  }
  Arg&& as_path() && {
    path = true;
    return std::move(*this);
  }
  Arg&& with_converter(Converter c) && {
    convert = std::move(c);
    return std::move(*this);
  }
  Arg&& with_possible_values(std::vector<std::string> v) && {
    possible_values = std::move(v);
    return std::move(*this);
  }

  static std::string long_name_of(const std::string& id) {
    std::string out = id;
    for (char& c : out) {
      if (c == '_') c = '-';
    }
    return out;
  }
};

struct Command {
  std::string name;
  std::string about;
  bool hidden = false;
  std::optional<std::string> version;  // answers -V/--version (the root only)
  bool subcommand_required = false;
  bool help_when_empty = false;           // no words at all: help as the failure
  bool args_exclude_subcommands = false;  // a subcommand word counts only before any argument
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  const Command* find_subcommand(const std::string& word) const {
    for (const auto& c : subcommands) {
      if (c.name == word) return &c;
    }
    return nullptr;
  }
};

}  // namespace zorvane::cli::args
