#include "cli/commands/command_line.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = zorvane::cli::commands::parse_command_line(words);
  if (auto* exit = std::get_if<zorvane::cli::args::Exit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
    return exit->status;
  }
  return zorvane::cli::commands::run(std::move(std::get<zorvane::cli::commands::Cli>(parsed)));
}
