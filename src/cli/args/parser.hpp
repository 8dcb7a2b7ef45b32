#pragma once

#include "cli/args/matches.hpp"
#include "cli/args/spec.hpp"

#include <string>
#include <variant>
#include <vector>

namespace zorvane::cli::args {

// The parser's last word when it does not hand back matches: help or version (status 0, on
// standard output) or a usage error (status 2, on standard error).
struct Exit {
  std::string text;
  bool to_stdout = false;
  int status = 2;
};

// Matches the words after the program name against the root command.
// Rules: options are "--long VALUE", "--long=VALUE", "-s VALUE", "-sVALUE"; a flag takes no
// value; an option or flag given twice is refused; "--" ends options (the rest are positional
// words, or the values of a trailing list); -h/--help and the "help" subcommand print help;
// -V/--version only where the command has a version.
std::variant<Matches, Exit> parse(const Command& root, const std::vector<std::string>& words);

// The help screen of the command reached through `path` (the root first).
std::string render_help(const std::vector<const Command*>& path);

// A reading error after parsing, in the parser's error layout with the root's usage.
Exit reading_error(const Command& root, const std::string& message);

}  // namespace zorvane::cli::args
