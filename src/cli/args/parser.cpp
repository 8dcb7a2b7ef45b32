/*
 * Turns the words of a command line into Matches for a tree of Commands, or into an Exit holding
 * text, a flag that is true for help and version, and a status of 0 or 2. Parser keeps path_, the
 * commands from the root to the one being parsed; parse_command reads words for the last of them,
 * recurses into a nested command for the rest of the words, and finish then fills defaults and
 * reports missing arguments. The usage line, error messages and render_help share one set of
 * display helpers, so an argument reads the same in each.
 */
#include "cli/args/parser.hpp"

#include <algorithm>
#include <set>

namespace zorvane::cli::args {

namespace {

// Only visible options and flags count, so " [OPTIONS]" is left out when -h and --help are the
// only options.
bool has_options(const Command& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) {
    return !a.hidden && (a.kind == Arg::Kind::Option || a.kind == Arg::Kind::Flag);
  });
}

// Names joined by spaces: a root "app" with nested "run" gives "app run".
std::string command_path(const std::vector<const Command*>& path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// With value_name "FILE": "<FILE>" when required, "[FILE]" when not, "[-- <FILE>...]" for a
// trailing argument.
std::string positional_display(const Arg& a) {
  if (a.kind == Arg::Kind::Trailing) return "[-- <" + a.value_name + ">...]";
  return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
}

std::string option_display(const Arg& a) {
  std::string out = "--" + a.long_name;
  if (a.kind == Arg::Kind::Option) out += " <" + a.value_name + ">";
  return out;
}

std::string arg_display(const Arg& a) {
  if (a.kind == Arg::Kind::Option || a.kind == Arg::Kind::Flag) return option_display(a);
  return positional_display(a);
}

// For example "Usage: app run [OPTIONS] <FILE> [COMMAND]", positionals in their declared order.
std::string usage(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string out = "Usage: " + command_path(path);
  if (has_options(c)) out += " [OPTIONS]";
  for (const Arg& a : c.args) {
    if (a.kind == Arg::Kind::Positional || a.kind == Arg::Kind::Trailing) out += " " + positional_display(a);
  }
  if (!c.subcommands.empty()) out += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string usage_for_errors(const std::vector<const Command*>& path) {
  // Commands that only dispatch to nested commands show just that.
  const Command& c = *path.back();
  if (c.subcommand_required && c.args.empty()) return "Usage: " + command_path(path) + " <COMMAND>";
  return usage(path);
}

// The message, the usage line and a hint, with status 2.
Exit usage_error(const std::vector<const Command*>& path, const std::string& message) {
  return Exit{"error: " + message + "\n\n" + usage_for_errors(path) + "\n\nFor more information, try '--help'.\n",
              false, 2};
}

// Like usage_error but with no usage line; used for values that were given but rejected.
Exit value_error(const std::string& message) {
  return Exit{"error: " + message + "\n\nFor more information, try '--help'.\n", false, 2};
}

struct Row {
  std::string left;
  std::string right;
};

// Right texts start two spaces past the longest left text: with lefts "run" and "status", "run"
// gets 6 - 3 + 2 = 5 spaces and "status" 2. A row with no right text gets no padding.
void append_rows(std::string& out, const std::string& heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  out += "\n" + heading + ":\n";
  for (const Row& r : rows) {
    std::string line = "  " + r.left;
    if (!r.right.empty()) {
      line.append(width - r.left.size() + 2, ' ');
      line += r.right;
    }
    out += line + "\n";
  }
}

std::string describe_value_extras(const Arg& a) {
  std::string out;
  if (!a.possible_values.empty()) {
    out += "[possible values: ";
    for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
      if (i) out += ", ";
      out += a.possible_values[i];
    }
    out += "]";
  }
  // The default goes first, e.g. "[default: fast] [possible values: fast, slow]"; a flag's default
  // is not shown.
  if (a.default_value && a.kind != Arg::Kind::Flag) {
    if (!out.empty()) out = " " + out;
    out = "[default: " + *a.default_value + "]" + out;
  }
  return out;
}

std::string join_help(const std::string& help, const std::string& extras) {
  if (help.empty()) return extras;
  if (extras.empty()) return help;
  return help + " " + extras;
}

class Parser {
 public:
  Parser(const Command& root) { path_.push_back(&root); }

  std::variant<Matches, Exit> run(const std::vector<std::string>& words) {
    Matches root;
    if (auto exit = parse_command(words, 0, root)) return std::move(*exit);
    return root;
  }

 private:
  // Parses words[i..] for the command at the end of path_, filling m. Returns an exit or nothing.
  std::optional<Exit> parse_command(const std::vector<std::string>& words, std::size_t i, Matches& m) {
    const Command& c = *path_.back();
    // Only options and flags go in here; each positional is filled once because next_positional
    // only moves forward.
    std::set<std::string> seen;  // ids given on the command line
    std::size_t next_positional = 0;
    bool any_argument = false;
    bool after_separator = false;
    const std::size_t start = i;

    std::vector<const Arg*> positionals;
    const Arg* trailing = nullptr;
    for (const Arg& a : c.args) {
      if (a.kind == Arg::Kind::Positional) positionals.push_back(&a);
      if (a.kind == Arg::Kind::Trailing) trailing = &a;
    }

    // Help text with the same false flag and status 2 as an error, only when no word follows this
    // command.
    if (start == words.size() && c.help_when_empty) {
      return Exit{render_help(path_), false, 2};
    }

    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
      // After "--" every word is a value: all of them to the trailing argument if there is one,
      // else one positional each, so "-x" here is never read as an option.
      if (after_separator) {
        if (trailing) {
          m.values[trailing->id].push_back(w);
          continue;
        }
        if (auto e = take_positional(positionals, next_positional, w, m)) return e;
        continue;
      }
      if (w == "--") {
        after_separator = true;
        any_argument = true;
        continue;
      }
      // "--name=value" splits at the first '=': "--level=a=b" gives name "level" and value "a=b".
      if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = w.substr(eq + 1);
        // "--help=x" and "--version=x" are not taken as help or version, so they go to find_long
        // like any other name.
        if (name == "help" && !inline_value) return Exit{render_help(path_), true, 0};
        if (name == "version" && c.version && !inline_value) return version_exit(c);
        const Arg* a = find_long(c, name);
        if (!a) return usage_error(path_, "unexpected argument '" + w + "' found");
        any_argument = true;
        if (auto e = take_option(*a, inline_value, words, i, seen, m)) return e;
        continue;
      }
      // Only the character after '-' names the argument; the rest is an inline value: "-ofile" and
      // "-o=file" both give "file", and "-abc" is -a with value "bc". A lone "-" is a plain word.
      if (w.size() > 1 && w[0] == '-' && w != "-") {
        const char s = w[1];
        std::optional<std::string> inline_value;
        if (w.size() > 2) inline_value = w.substr(w[2] == '=' ? 3 : 2);
        if (s == 'h' && !inline_value) return Exit{render_help(path_), true, 0};
        if (s == 'V' && c.version && !inline_value) return version_exit(c);
        const Arg* a = find_short(c, s);
        if (!a) return usage_error(path_, "unexpected argument '" + w + "' found");
        any_argument = true;
        if (auto e = take_option(*a, inline_value, words, i, seen, m)) return e;
        continue;
      }
      // A plain word: a nested command (while allowed), else a positional value.
      const bool subcommand_allowed = !c.subcommands.empty() && !(c.args_exclude_subcommands && any_argument) &&
                                      (next_positional == 0 || !c.args_exclude_subcommands);
      // When args_exclude_subcommands is set, a nested command is taken only before any option or
      // positional; otherwise a plain word is tried as a command name first, even after
      // positionals.
      if (subcommand_allowed) {
        if (w == "help") return help_subcommand(words, i + 1);
        if (const Command* sub = c.find_subcommand(w)) {
          auto nested = std::make_unique<Matches>();
          path_.push_back(sub);
          // The nested command takes every remaining word; this command's own finish runs after it
          // returns, so its required arguments are still checked.
          if (auto e = parse_command(words, i + 1, *nested)) return e;
          path_.pop_back();
          m.subcommand.emplace(w, std::move(nested));
          return finish(c, m, true);
        }
        // A word no command matches, where this command takes no positional, is reported as an
        // unknown subcommand rather than an unexpected argument.
        if (positionals.empty() && !trailing) {
          return usage_error(path_, "unrecognized subcommand '" + w + "'");
        }
      }
      any_argument = true;
      if (auto e = take_positional(positionals, next_positional, w, m)) return e;
    }
    return finish(c, m, false);
  }

  // With a required subcommand missing, the message lists visible nested commands then "help",
  // e.g. "[subcommands: run, stop, help]". Otherwise fills what the line left out: flags get
  // "false", other arguments their default, and trailing ones stay absent so take_all returns an
  // empty list.
  std::optional<Exit> finish(const Command& c, Matches& m, bool had_subcommand) {
    if (!had_subcommand && c.subcommand_required) {
      std::string names;
      for (const Command& s : c.subcommands) {
        if (s.hidden) continue;
        names += s.name + ", ";
      }
      names += "help";
      return usage_error(path_, "'" + command_path(path_) +
                                    "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    std::vector<std::string> missing;
    for (const Arg& a : c.args) {
      if (m.values.count(a.id)) continue;
      if (a.kind == Arg::Kind::Flag) {
        m.values[a.id] = {"false"};
      } else if (a.kind == Arg::Kind::Trailing) {
        continue;
      } else if (a.default_value) {
        m.values[a.id] = {*a.default_value};
      } else if (a.required) {
        missing.push_back(arg_display(a));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& s : missing) list += "\n  " + s;
      return usage_error(path_, "the following required arguments were not provided:" + list);
    }
    return std::nullopt;
  }

  // Positionals are filled in declared order; a word past the last one is an error.
  std::optional<Exit> take_positional(const std::vector<const Arg*>& positionals, std::size_t& next,
                                      const std::string& w, Matches& m) {
    if (next >= positionals.size()) return usage_error(path_, "unexpected argument '" + w + "' found");
    const Arg& a = *positionals[next++];
    if (auto e = check_value(a, w)) return e;
    m.values[a.id] = {w};
    return std::nullopt;
  }

  std::optional<Exit> take_option(const Arg& a, std::optional<std::string> inline_value,
                                  const std::vector<std::string>& words, std::size_t& i, std::set<std::string>& seen,
                                  Matches& m) {
    // A second use is an error even with the same value; seen belongs to one command level, so a
    // nested command may take an option with the same id.
    if (seen.count(a.id)) {
      return usage_error(path_, "the argument '" + option_display(a) + "' cannot be used multiple times");
    }
    seen.insert(a.id);
    // A flag takes no value: "--verbose=1" is an error, and a given flag is stored as "true".
    if (a.kind == Arg::Kind::Flag) {
      if (inline_value) {
        return usage_error(
            path_, "unexpected value '" + *inline_value + "' for '--" + a.long_name + "' found; no more were expected");
      }
      m.values[a.id] = {"true"};
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < words.size()) {
      // The next word is the value even when it starts with '-': "--out -x" stores "-x".
      value = words[++i];
    } else {
      return usage_error(path_, "a value is required for '" + option_display(a) + "' but none was supplied");
    }
    if (auto e = check_value(a, value)) return e;
    m.values[a.id] = {value};
    return std::nullopt;
  }

  std::optional<Exit> check_value(const Arg& a, const std::string& value) {
    const std::string shown = arg_display(a);
    // A path argument rejects an empty value such as "--out=".
    if (a.path && value.empty()) {
      return usage_error(path_, "a value is required for '" + shown + "' but none was supplied");
    }
    // Possible values are matched exactly, before convert runs; convert returns a reason only when
    // it rejects the value.
    if (!a.possible_values.empty() &&
        std::find(a.possible_values.begin(), a.possible_values.end(), value) == a.possible_values.end()) {
      std::string list;
      for (std::size_t k = 0; k < a.possible_values.size(); ++k) {
        if (k) list += ", ";
        list += a.possible_values[k];
      }
      return value_error("invalid value '" + value + "' for '" + shown + "'\n  [possible values: " + list + "]");
    }
    if (a.convert) {
      if (auto why = a.convert(value)) return value_error("invalid value '" + value + "' for '" + shown + "': " + *why);
    }
    return std::nullopt;
  }

  Exit version_exit(const Command& c) { return Exit{c.name + " " + *c.version + "\n", true, 0}; }

  // "help [COMMAND...]": the help of the named nested command.
  Exit help_subcommand(const std::vector<std::string>& words, std::size_t i) {
    // Walks the named commands from the current one: "app help run stop" shows the help of "run
    // stop"; an unknown name is reported with the current command's usage.
    std::vector<const Command*> target = path_;
    for (; i < words.size(); ++i) {
      const Command* sub = target.back()->find_subcommand(words[i]);
      if (!sub) return usage_error(path_, "unrecognized subcommand '" + words[i] + "'");
      target.push_back(sub);
    }
    return Exit{render_help(target), true, 0};
  }

  static const Arg* find_long(const Command& c, const std::string& name) {
    for (const Arg& a : c.args) {
      if ((a.kind == Arg::Kind::Option || a.kind == Arg::Kind::Flag) && a.long_name == name) return &a;
    }
    return nullptr;
  }

  // Compares the short_name of every argument, whatever its kind, unlike find_long.
  static const Arg* find_short(const Command& c, char s) {
    for (const Arg& a : c.args) {
      if (a.short_name == s) return &a;
    }
    return nullptr;
  }

  std::vector<const Command*> path_;
};

}  // namespace

std::variant<Matches, Exit> parse(const Command& root, const std::vector<std::string>& words) {
  Parser parser(root);
  return parser.run(words);
}

// Sections in order: about, usage, Commands, Arguments, Options; a section with no rows is left
// out, and Options always has at least the help row.
std::string render_help(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string out;
  if (!c.about.empty()) out += c.about + "\n\n";
  out += usage(path) + "\n";

  std::vector<Row> commands;
  for (const Command& s : c.subcommands) {
    if (!s.hidden) commands.push_back({s.name, s.about});
  }
  if (!c.subcommands.empty()) commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
  append_rows(out, "Commands", commands);

  std::vector<Row> positionals;
  for (const Arg& a : c.args) {
    if (a.hidden || (a.kind != Arg::Kind::Positional && a.kind != Arg::Kind::Trailing)) continue;
    // A trailing argument shows as "[FILE]..." here but as "[-- <FILE>...]" in the usage line.
    std::string left = a.kind == Arg::Kind::Trailing ? "[" + a.value_name + "]..." : positional_display(a);
    positionals.push_back({left, join_help(a.help, describe_value_extras(a))});
  }
  append_rows(out, "Arguments", positionals);

  // Long-only options line up under the long names of "-h, --help".
  std::vector<Row> options;
  for (const Arg& a : c.args) {
    if (a.hidden || (a.kind != Arg::Kind::Option && a.kind != Arg::Kind::Flag)) continue;
    // Four spaces, the width of "-x, ", so long names line up under those with a short name.
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
    left += option_display(a);
    options.push_back({left, join_help(a.help, describe_value_extras(a))});
  }
  options.push_back({"-h, --help", "Print help"});
  if (c.version) options.push_back({"-V, --version", "Print version"});
  append_rows(out, "Options", options);
  return out;
}

// Errors found while reading matches are shown with the root command's usage.
Exit reading_error(const Command& root, const std::string& message) { return usage_error({&root}, message); }

}  // namespace zorvane::cli::args
