// `runs add|remove|list`: the folders the daemon indexes as run history.
#include "cli/commands/runs.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zorvane::cli::commands {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace runs_cmd {
namespace {

using args::Arg;

// Asks the daemon for its run roots, each of which holds its path as a string.
std::vector<vocabulary::RunRoot> list_roots(daemon_api::client::DaemonClient& client) {
  return client.request(protocol::method::ListRunRoots{}).roots;
}

// canonical needs the folder to exist and resolves it against this process's working folder, which
// the daemon does not share. The count comes from the answer's runs array; for example, three
// entries give "Added /work/runs (3 runs indexed)". A missing or non-array runs counts as 0.
std::string add_root(daemon_api::client::DaemonClient& client, const PathArg& typed) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(typed), ec);
  if (ec) throw util::Error("failed to resolve run folder: " + util::os_error_text(ec.value()));
  protocol::AddRunRoot request;
  request.path = canonical;
  const protocol::CatalogSnapshotJson snapshot = client.request(std::move(request));
  const auto runs = snapshot.value.find("runs");
  const std::size_t count = runs != snapshot.value.end() && runs->is_array() ? runs->size() : 0;
  return "Added " + canonical.string() + " (" + std::to_string(count) + " runs indexed)\n";
}

// The folder a removal means, resolved here: the daemon runs in another folder. Links are
// resolved as far as the path exists, as they were when the folder was added.
fs::path removal_path(const PathArg& typed) {
  // Made absolute against this process's working folder first.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(typed), ec);
  if (ec) throw util::Error("failed to resolve run folder: " + util::os_error_text(ec.value()));
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // If weakly_canonical fails, this falls back to lexical normalization, so "/a/./b/../c" becomes
  // "/a/c" without touching the file system.
  return ec ? absolute.lexically_normal() : resolved;
}

// Compares the resolved path as an exact string with each listed root, so it must match the form
// stored when the folder was added. A list request precedes the removal request on the same
// client.
std::string remove_root(daemon_api::client::DaemonClient& client, const PathArg& typed) {
  const fs::path path = removal_path(typed);
  const std::vector<vocabulary::RunRoot> roots = list_roots(client);
  const bool known = std::any_of(roots.begin(), roots.end(),
                                 [&](const vocabulary::RunRoot& root) { return root.path == path.string(); });
  // The daemon answers an unknown folder like a removed one; say so instead of claiming success.
  if (!known) throw util::Error("not a run folder: " + path.string() + "; nothing was removed");
  protocol::RemoveRunRoot request;
  request.path = path;
  client.request(std::move(request));
  return "Removed " + path.string() + "\n";
}

// JSON prints the array even when it is empty; the text form prints one path per line, or a single
// message when there are no roots.
std::string list_output(daemon_api::client::DaemonClient& client, bool json) {
  const std::vector<vocabulary::RunRoot> roots = list_roots(client);
  if (json) return json::to_pretty(roots) + "\n";
  if (roots.empty()) return "No run folders configured\n";
  std::string text;
  for (const vocabulary::RunRoot& root : roots) text += root.path + "\n";
  return text;
}

// runs requires one of add, remove or list; add and remove need a positional path, while list
// takes only --json.
args::Command spec() {
  return nested_required(
      command("runs", "Manage folders indexed as Zorvane run history"),
      {command("add", "Add and index a folder containing run.json manifests",
               {path(Arg::positional("path", "PATH")).as_required()}),
       command("remove", "Remove a previously added run folder", {path(Arg::positional("path", "PATH")).as_required()}),
       command("list", "List indexed run folders", {Arg::flag("json").with_help("Print the catalog as JSON")})});
}

// Connects to the daemon (starting one when none answers), performs the subcommand and prints
// its result; failures end the process through exit_error.
int run(RunsArgs& args) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  daemon_api::client::DaemonClient client = util::or_exit([&] { return daemon_api::client::connect_or_start(paths); });
  // runs_output throws on failure, and or_exit turns that into the process exit.
  print_out(util::or_exit([&] { return runs_output(client, args); }));
  return 0;
}

// Maps the nested name to its variant alternative; any other name goes to unrecognized.
RunsArgs read_runs(args::Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "add") return {RunsAdd{required(sub, "path")}};
  if (name == "remove") return {RunsRemove{required(sub, "path")}};
  if (name == "list") return {RunsList{flag(sub, "json")}};
  unrecognized(name);
}

Invocation read(args::Matches& m) { return Invocation(read_runs(m), run); }

}  // namespace
}  // namespace runs_cmd

extern const CommandDef runs_command{runs_cmd::spec, runs_cmd::read};

// Dispatches by alternative: add and remove are tested first, and anything else is read as
// RunsList.
std::string runs_output(daemon_api::client::DaemonClient& client, const RunsArgs& args) {
  if (const auto* add = std::get_if<RunsAdd>(&args.command)) return runs_cmd::add_root(client, add->path);
  if (const auto* remove = std::get_if<RunsRemove>(&args.command)) return runs_cmd::remove_root(client, remove->path);
  return runs_cmd::list_output(client, std::get<RunsList>(args.command).json);
}

}  // namespace zorvane::cli::commands
