#pragma once

// What every command of the command table is made of (see commands/table.cpp): an argument
// spec, a reader that turns what the parser matched into the command's record, and a body.

#include "cli/args/matches.hpp"
#include "cli/args/spec.hpp"
#include "error/error.hpp"

#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::cli {

// A command as read from the line: its record and the body that runs it.
class Invocation {
 public:
  template <class Args>
  Invocation(Args args, int (*body)(Args&))
      : args_(std::move(args)), body_([body](std::any& held) { return body(*std::any_cast<Args>(&held)); }) {}

  // Runs the body and yields the process's exit status; a body may also end the process itself
  // (exit_error, a daemon role).
  int run() { return body_(args_); }

  // The record, when it is an `Args`.
  template <class Args>
  const Args* args() const {
    return std::any_cast<Args>(&args_);
  }

 private:
  std::any args_;
  std::function<int(std::any&)> body_;
};

// One entry of the command table. The spec is built each time the line is parsed, so defaults
// taken from the environment are current.
struct CommandDef {
  args::Command (*spec)();
  Invocation (*read)(args::Matches& matches);
};

// ---- building specs --------------------------------------------------------------------

args::Command command(std::string name, std::string about, std::vector<args::Arg> arguments = {});
// A command that only dispatches to the nested ones; without any it prints its help as a failure.
args::Command nested_required(args::Command command, std::vector<args::Command> subcommands);
args::Command hidden(args::Command command);

// ---- reading matches -------------------------------------------------------------------

// A reader's complaint; reported in the parser's error layout with status 2.
struct ReadError : error::Error {
  using error::Error::Error;
};

std::string required(args::Matches& matches, const std::string& id);
bool flag(args::Matches& matches, const std::string& id);
// The nested command chosen and its matches.
std::pair<std::string, args::Matches> nested(args::Matches& matches);
[[noreturn]] void unrecognized(const std::string& name);

// ---- bodies ----------------------------------------------------------------------------

// The body of a command whose subsystem this build does not have: "Error: the '{name}' command
// is not available yet in this build", status 1.
[[noreturn]] void not_available(const std::string& name);

}  // namespace zorvane::cli
