#include "stand_in_worker.hpp"

namespace zorvane::agent_runtime::test {

// The script reads all of stdin before binding or writing anything, so it acts only once the
// launcher closes its input. The ticks are the process start time taken from /proc/<pid>/stat. It
// ends by sleeping 600 s, standing in for a live worker.
std::string stand_in_script() {
  return R"(
import json, os, signal, socket, sys, time
cfg = json.loads(os.environ["STANDIN"])
if cfg.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if cfg.get("pid_file"):
    open(cfg["pid_file"], "w").write(str(os.getpid()))
sys.stdin.read()
def bind():
    os.makedirs(os.path.dirname(cfg["socket"]), mode=0o700, exist_ok=True)
    try:
        os.unlink(cfg["socket"])
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX)
    s.bind(cfg["socket"])
    s.listen(64)
    return s
held = bind() if cfg.get("bind", True) and not cfg.get("bind_after") else None
meta = cfg.get("metadata")
if meta is not None:
    me = os.getpid()
    ticks = open("/proc/%d/stat" % me).read().rsplit(") ", 1)[1].split()[19]
    os.makedirs(os.path.dirname(cfg["metadata_path"]), exist_ok=True)
    # Whole or not at all, as the worker writes it: the launcher reads it as soon as it exists.
    partial = cfg["metadata_path"] + ".partial"
    with open(partial, "w") as f:
        f.write(meta.replace("{pid}", str(me)).replace("{ticks}", ticks))
    os.rename(partial, cfg["metadata_path"])
if cfg.get("bind_after"):
    time.sleep(cfg["bind_after"])
    held = bind()
time.sleep(600)
)";
}

lifecycle::WorkerLaunchCommand stand_in_command(std::vector<std::string> role) {
  // With python3 -c, the words after the script become sys.argv[1:], so the role appears on the
  // process's command line.
  std::vector<std::string> args{"-c", stand_in_script()};
  args.insert(args.end(), role.begin(), role.end());
  return lifecycle::WorkerLaunchCommand{"/usr/bin/python3", std::move(args)};
}

std::string stand_in_metadata(const std::filesystem::path& socket, const nlohmann::json& overrides) {
  // Ordered, so the keys keep this order in the written text. Overrides replace keys or add new
  // ones.
  nlohmann::ordered_json metadata{
      {"protocol_version", 2}, {"pid", "{pid}"},       {"process_group", "{pid}"}, {"process_start_ticks", "{ticks}"},
      {"session_id", "s1"},    {"provider", "claude"}, {"socket", socket.string()}};
  for (const auto& [key, value] : overrides.items()) metadata[key] = value;
  std::string text = metadata.dump(2);
  // Numbers filled in by the stand-in itself.
  for (const char* field : {"\"{pid}\"", "\"{ticks}\""}) {
    for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field)) {
      text.replace(at, std::string(field).size(), std::string(field).substr(1, std::string(field).size() - 2));
    }
  }
  return text;
}

}  // namespace zorvane::agent_runtime::test
