#include "test_support/multiplexers.hpp"

#include "test_support/build_paths.hpp"
#include "test_support/json_lines.hpp"
#include "util/process.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace zorvane::test {

namespace fs = std::filesystem;

namespace {

fs::path stand_ins() { return zorvane::test::source_dir() / "tests" / "multiplexer" / "stand_ins"; }

std::vector<std::vector<std::string>> read_calls(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  // Each logged line must be a JSON array of strings, or get throws; a log that does not exist yet
  // gives no calls.
  for (const nlohmann::json& call : read_json_lines(log)) calls.push_back(call.get<std::vector<std::string>>());
  return calls;
}

}  // namespace

Multiplexers::Multiplexers() {
  fs::create_directories(bin());
  fs::create_directories(vaskel_dir());
  fs::create_symlink(stand_ins() / "tmux", bin() / "tmux");
  fs::create_symlink(stand_ins() / "vaskel", bin() / "vaskel");
}

Multiplexers::~Multiplexers() {
  tmux({"kill-server"});
  for (const auto& entry : fs::directory_iterator(vaskel_dir())) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // Parsing without exceptions turns a half-written or non-JSON state file into a discarded
    // value, which is_object rejects, so the destructor skips that file instead of throwing.
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object() || !state.contains("panes")) continue;
    for (const auto& [id, pane] : state["panes"].items()) {
      // The negated pid signals the pane's whole process group, so children the pane started are
      // killed too.
      if (pane["pid"].is_number_integer()) ::kill(-pane["pid"].get<int>(), SIGKILL);
    }
  }
}

std::vector<std::pair<std::string, std::string>> Multiplexers::env(const std::string& path_after) const {
  return {
      {"PATH", bin().string() + ":" + path_after},     {"TMUX", ""},
      {"STANDIN_TMUX_SOCKET", tmux_socket().string()}, {"STANDIN_TMUX_LOG", (dir_ / "tmux-calls.jsonl").string()},
      {"STANDIN_VASKEL_DIR", vaskel_dir().string()},   {"STANDIN_VASKEL_LOG", (dir_ / "vaskel-calls.jsonl").string()}};
}

std::vector<std::vector<std::string>> Multiplexers::tmux_calls() const { return read_calls(dir_ / "tmux-calls.jsonl"); }

std::vector<std::vector<std::string>> Multiplexers::vaskel_calls() const {
  return read_calls(dir_ / "vaskel-calls.jsonl");
}

void Multiplexers::clear_calls() const {
  fs::remove(dir_ / "tmux-calls.jsonl");
  fs::remove(dir_ / "vaskel-calls.jsonl");
}

std::optional<std::string> Multiplexers::tmux(const std::vector<std::string>& args) const {
  util::Command command("/usr/bin/tmux");
  command.args({"-S", tmux_socket().string(), "-f", "/dev/null"}).args(args).env_remove("TMUX");
  try {
    util::Output output = command.set_stdin(util::Stdio::null()).output_within(std::chrono::seconds(30));
    if (!output.status.success()) return std::nullopt;
    return output.stdout_data;
  } catch (const util::Error&) {
    // Any util::Error, for example the 30 s limit passing, is reported like a failed exit: as
    // nullopt.
    return std::nullopt;
  }
}

std::vector<std::string> Multiplexers::sessions() const {
  std::vector<std::string> names;
  const std::optional<std::string> listed = tmux({"list-sessions", "-F", "#{session_name}"});
  // With no server running yet, list-sessions fails and the list comes back empty; otherwise there
  // is one name per output line.
  if (!listed) return names;
  std::istringstream in(*listed);
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

}  // namespace zorvane::test
