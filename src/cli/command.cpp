/*
 * Helpers that build command specs and read parsed matches. Readers consume each value with
 * take_one.
 */
#include "cli/command.hpp"

#include "util/exit.hpp"

namespace zorvane::cli {

args::Command command(std::string name, std::string about, std::vector<args::Arg> arguments) {
  args::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(arguments);
  return c;
}

args::Command nested_required(args::Command c, std::vector<args::Command> subcommands) {
  c.subcommands = std::move(subcommands);
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

args::Command hidden(args::Command c) {
  c.hidden = true;
  return c;
}

std::string required(args::Matches& m, const std::string& id) {
  // take_one consumes the value. A missing value becomes a ReadError, which is reported with
  // status 2.
  auto v = m.take_one(id);
  if (!v) throw ReadError("the following required argument was not provided: " + id);
  return *v;
}

// A flag reads as on only when its value is the exact text "true"; any other text, "false"
// included, reads as off.
bool flag(args::Matches& m, const std::string& id) { return required(m, id) == "true"; }

std::pair<std::string, args::Matches> nested(args::Matches& m) {
  if (!m.subcommand) throw ReadError("a subcommand is required but one was not provided");
  // The chosen subcommand is moved out and cleared, so the parent's matches no longer hold it.
  auto [name, sub] = std::move(*m.subcommand);
  m.subcommand.reset();
  return {name, std::move(*sub)};
}

void unrecognized(const std::string& name) { throw ReadError("the subcommand '" + name + "' wasn't recognized"); }

void not_available(const std::string& name) {
  util::exit_error("the '" + name + "' command is not available yet in this build");
}

}  // namespace zorvane::cli
