/*
 * Builds the root command from the world arguments and one nested command per table entry, parses
 * the words against it, and fills a Cli: a chosen subcommand's reader yields its Invocation, the
 * world arguments are read in every case, and a ReadError becomes a usage exit.
 */
#include "cli/commands/command_line.hpp"

#include "cli/commands/table.hpp"

namespace zorvane::cli::commands {

args::Command root_command() {
  args::Command root = command("zorvane", "Zorvane world and agent orchestration");
  root.version = "0.1.3";
  root.args_exclude_subcommands = true;
  for (const CommandDef* def : command_table()) root.subcommands.push_back(def->spec());
  root.args = world_args();
  return root;
}

std::variant<Cli, args::Exit> parse_command_line(const std::vector<std::string>& words) {
  const args::Command root = root_command();
  auto parsed = args::parse(root, words);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) return std::move(*exit);
  args::Matches& m = std::get<args::Matches>(parsed);
  try {
    Cli cli;
    if (m.subcommand) {
      auto [name, sub] = nested(m);
      // The table and the root's nested commands are in the same order.
      const auto table = command_table();
      std::size_t i = 0;
      while (i < table.size() && root.subcommands[i].name != name) ++i;
      if (i == table.size()) unrecognized(name);
      cli.command = table[i]->read(sub);
    }
    cli.world = read_world(m);
    return cli;
  } catch (const ReadError& e) {
    return args::reading_error(root, e.what());
  }
}

int run(Cli cli) {
  if (!cli.command) return run_world(cli.world);
  return cli.command->run();
}

}  // namespace zorvane::cli::commands
