// The command-line parser: words (the input cut at NUL bytes) are matched against a command tree
// with every shape the program's own tree uses (a root that takes a target or a command, nested
// commands, required and hidden ones, flags, short names, checked and path values, values after
// "--"). What is accepted, written back as canonical words (every option as --long=VALUE,
// positional values in order, trailing values after "--"), matches the same way. A refusal or help
// is an exit with status 2 on standard error or 0 on standard output.

#include "cli/args/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace zorvane::cli;
using args::Arg;
using args::Matches;

bool same(const Matches& a, const Matches& b) {
  if (a.values != b.values || a.subcommand.has_value() != b.subcommand.has_value()) return false;
  if (!a.subcommand) return true;
  return a.subcommand->first == b.subcommand->first && same(*a.subcommand->second, *b.subcommand->second);
}

const std::vector<std::string>& values_of(const Matches& m, const Arg& a) {
  static const std::vector<std::string> none;
  const auto it = m.values.find(a.id);
  return it == m.values.end() ? none : it->second;
}

// A positional value that would not read back as one when written as a plain word.
bool plain_word_is_ambiguous(const args::Command& c, const std::string& value) {
  if (value.size() > 1 && value[0] == '-') return true;
  return !c.subcommands.empty() && (value == "help" || c.find_subcommand(value));
}

// Appends the canonical words for `m` at command `c`; false when they cannot be written
// unambiguously (the round trip is then not checked).
bool write_words(const args::Command& c, const Matches& m, std::vector<std::string>& words) {
  const std::size_t start = words.size();
  // Where a nested command must come before any argument, this level holds only defaults.
  if (!(m.subcommand && c.args_exclude_subcommands)) {
    std::vector<std::string> positionals;
    std::vector<std::string> trailing;
    for (const Arg& a : c.args) {
      const std::vector<std::string>& values = values_of(m, a);
      const std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
      switch (a.kind) {
        case Arg::Kind::Flag:
          if (values.size() == 1 && values[0] == "true") words.push_back(name);
          break;
        case Arg::Kind::Option:
          for (const std::string& v : values) words.push_back(name + "=" + v);
          break;
        case Arg::Kind::Positional:
          positionals.insert(positionals.end(), values.begin(), values.end());
          break;
        case Arg::Kind::Trailing:
          trailing.insert(trailing.end(), values.begin(), values.end());
          break;
      }
    }
    bool ambiguous = false;
    for (const std::string& v : positionals) ambiguous = ambiguous || plain_word_is_ambiguous(c, v);
    if (ambiguous) {
      if (!trailing.empty() || m.subcommand) return false;
      words.push_back("--");
    }
    words.insert(words.end(), positionals.begin(), positionals.end());
    if (!trailing.empty()) {
      if (m.subcommand) return false;
      words.push_back("--");
      words.insert(words.end(), trailing.begin(), trailing.end());
    }
  }
  if (m.subcommand) {
    const args::Command* sub = c.find_subcommand(m.subcommand->first);
    if (!sub) std::abort();
    words.push_back(m.subcommand->first);
    return write_words(*sub, *m.subcommand->second, words);
  }
  // Nothing at all would mean help for a command that shows help when empty.
  if (words.size() == start && c.help_when_empty) words.push_back("--");
  return true;
}

std::optional<std::string> port_number(const std::string& value) {
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) {
    return "invalid port number";
  }
  return std::nullopt;
}

args::Command tree() {
  args::Command runs{.name = "runs", .about = "Run roots", .subcommand_required = true};
  runs.subcommands.push_back(
      {.name = "add", .about = "Add a root", .args = {Arg::positional("path", "PATH").as_required().as_path()}});
  runs.subcommands.push_back({.name = "list", .about = "List", .args = {Arg::flag("json")}});
  runs.subcommands.push_back({.name = "forget", .about = "Forget", .hidden = true});

  args::Command terminal{.name = "terminal", .about = "A terminal", .help_when_empty = true};
  terminal.args = {Arg::option("name", "NAME").with_short('n'), Arg::option("cwd", "DIR").as_path(),
                   Arg::trailing("command", "COMMAND")};

  args::Command daemon{.name = "daemon", .about = "The daemon", .subcommand_required = true};
  daemon.subcommands.push_back({.name = "start", .about = "Start"});
  daemon.subcommands.push_back(
      {.name = "stop", .about = "Stop", .args = {Arg::option("timeout", "SECONDS").with_default("5")}});

  args::Command root{.name = "zorvane", .about = "Runs agents", .version = "0.0.0", .args_exclude_subcommands = true};
  root.args = {Arg::positional("target", "TARGET"),
               Arg::option("port", "PORT").with_short('p').with_converter(port_number),
               Arg::flag("record").with_short('r'),
               Arg::option("record_dir", "DIR").as_path(),
               Arg::option("agent", "AGENT").with_possible_values({"claude", "codex", "kimi"}),
               Arg::option("debug", "LEVEL").as_hidden()};
  root.subcommands = {std::move(runs), std::move(terminal), std::move(daemon)};
  return root;
}

void check_exit(const args::Exit& exit) {
  if (exit.text.empty()) std::abort();
  if (exit.status == 0 ? !exit.to_stdout : exit.status != 2 || exit.to_stdout) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) words.clear();

  static const args::Command root = tree();
  const auto matched = args::parse(root, words);
  if (const auto* exit = std::get_if<args::Exit>(&matched)) {
    check_exit(*exit);
    // Refusals are stable too: the same words give the same text.
    const auto again = args::parse(root, words);
    if (!std::holds_alternative<args::Exit>(again) || std::get<args::Exit>(again).text != exit->text) std::abort();
    return 0;
  }

  const Matches& m = std::get<Matches>(matched);
  std::vector<std::string> canonical;
  if (!write_words(root, m, canonical)) return 0;
  const auto rematched = args::parse(root, canonical);
  if (!std::holds_alternative<Matches>(rematched) || !same(std::get<Matches>(rematched), m)) std::abort();
  return 0;
}
