// Starting a session's worker and waiting until it is ready.
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/unix_peer.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/socket_path.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/path.hpp"
#include "util/process.hpp"
#include "util/whitespace.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace zorvane::agent_runtime::lifecycle {

namespace {

using namespace std::chrono_literals;

// After SIGTERM, the pause before a child still running gets SIGKILL.
constexpr auto kTermPause = 250ms;
// How long a launch waits to reap a killed child before a reaper takes it over.
constexpr auto kReapLimit = 5s;

// Collects the child on a detached thread of its own, so that no defunct process remains. Throws
// std::system_error when the thread cannot start (the child is then still the caller's).
void hand_to_reaper(util::Child& child) {
  auto owned = std::make_shared<util::Child>(std::move(child));
  try {
    std::thread([owned] {
      try {
        owned->wait();
      } catch (const util::IoError&) {
        // nothing to report to anyone
      }
    }).detach();
  } catch (...) {
    child = std::move(*owned);
    throw;
  }
}

// Ends a child the launch gives up on: SIGTERM to its group, SIGKILL 250 ms later while it runs,
// then at most 5 s to reap it before a reaper takes it.
void terminate_launch_child(util::Child& child) {
  try {
    child.kill_group(SIGTERM);
  } catch (const util::IoError&) {
    // gone already
  }
  std::this_thread::sleep_for(kTermPause);
  std::optional<util::ExitStatus> ended;
  try {
    ended = child.try_wait();
  } catch (const util::IoError&) {
  }
  if (ended) return;
  try {
    child.kill_group(SIGKILL);
    if (child.wait_for(kReapLimit)) return;
  } catch (const util::IoError&) {
  }
  try {
    hand_to_reaper(child);
  } catch (const std::exception&) {
    // No thread to be had: the child stays unreaped until this process ends.
    child.detach();
  }
}

using util::remove_quietly;

// Writes the launch spec onto the pipe. A worker that ended first makes this fail with a broken
// pipe, which must not end this process: SIGPIPE is held back on this thread meanwhile.
void write_spec(int fd, std::string_view text) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  std::optional<util::IoError> failure;
  try {
    util::write_all(fd, text);
  } catch (const util::IoError& error) {
    failure = error;
  }
  const timespec none{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failure) throw *failure;
}

// The last line of the log that is not blank, trimmed.
std::string last_log_line(const std::filesystem::path& log) {
  util::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  try {
    text = util::read_to_end(fd.get());
  } catch (const util::IoError&) {
    return {};
  }
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t feed = text.rfind('\n', end - 1);
    const std::size_t start = feed == std::string::npos ? 0 : feed + 1;
    const std::string_view line = util::trim_unicode(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return std::string(line);
    if (feed == std::string::npos) break;
    end = feed;
  }
  return {};
}

using util::names_regular_file;

}  // namespace

std::filesystem::path same_process_worker_executable() {
  std::filesystem::path path;
  try {
    path = util::current_exe();
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to locate the Zorvane executable: ") + error.what());
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw util::Error(fmt::format(
        "Zorvane executable is no longer available at {}; replace the daemon before starting another agent: {}",
        path.string(), util::os_error_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) throw util::Error("Zorvane executable is not a regular file: " + path.string());
  return path;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto components = [](const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
      if (part.empty() || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

void validate_launched_worker(const WorkerMetadata& metadata, pid_t child, std::string_view session_id,
                              std::string_view provider, const std::filesystem::path& socket) {
  if (metadata.protocol_version != kWorkerProtocolVersion) {
    throw util::Error(fmt::format("session worker protocol {} is incompatible with daemon protocol {}",
                                  metadata.protocol_version, kWorkerProtocolVersion));
  }
  const auto pid = static_cast<std::uint32_t>(child);
  if (metadata.pid != pid || metadata.process_group != child || metadata.session_id != session_id ||
      metadata.provider != provider || !same_path_components(metadata.socket, socket)) {
    throw util::Error("session worker metadata does not match the requested runtime");
  }
}

StructuredSession launch_worker(const WorkerLaunchCommand& program, const AgentRuntimeSpec& spec,
                                const std::atomic<bool>& stop, const std::function<void(std::string_view)>& progress) {
  if (stop.load()) throw util::Error(std::string(kStartCancelled));
  const std::filesystem::path log_dir = spec.agent_dir / "logs";
  const std::filesystem::path log = log_dir / "session-worker.log";
  std::error_code created;
  std::filesystem::create_directories(log_dir, created);
  if (created) throw util::Error("failed to create worker log directory: " + util::os_error_text(created.value()));
  util::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out) throw util::Error("failed to open session worker log: " + util::os_error_text(errno));
  util::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err) throw util::Error("failed to clone worker log: " + util::os_error_text(errno));

  util::Command command(program.program);
  command.args(program.args).arg("--session-id").arg(spec.session_id);
  command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::fd(out.get())).set_stderr(util::Stdio::fd(err.get()));
  command.new_process_group();
  std::optional<util::Child> started;
  try {
    started.emplace(command.spawn());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start Zorvane session worker: ") + error.what());
  }
  util::Child& child = *started;
  out.reset();
  err.reset();
  progress("Connecting to agent provider\u2026");

  util::UniqueFd input = std::move(child.stdin_pipe());
  if (!input) {
    terminate_launch_child(child);
    throw util::Error("worker stdin was not captured");
  }
  try {
    const std::string text = json::to_compact(spec);
    write_spec(input.get(), text);
    input.reset();
  } catch (const error::Error& error) {
    input.reset();
    terminate_launch_child(child);
    throw util::Error(std::string("failed to send worker specification: ") + error.what());
  }

  const std::filesystem::path socket = socket_path(spec.agent_dir);
  const std::filesystem::path metadata_path = spec.runtime_dir / kWorkerMetadataFile;
  const auto give_up = [&](const std::string& message) {
    terminate_launch_child(child);
    remove_quietly(socket);
    remove_quietly(metadata_path);
    throw util::Error(message);
  };
  const auto deadline = std::chrono::steady_clock::now() + kLaunchReadyLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      terminate_launch_child(child);
      throw util::Error(fmt::format("session worker did not become ready within {} seconds; see {}",
                                    kLaunchReadyLimit.count(), log.string()));
    }
    if (stop.load()) give_up(std::string(kStartCancelled));
    if (names_regular_file(metadata_path) && can_connect(socket)) {
      WorkerMetadata metadata;
      try {
        metadata = read_worker_metadata(metadata_path, "failed to read worker metadata: ");
      } catch (const util::Error& error) {
        give_up(error.what());
      }
      try {
        validate_launched_worker(metadata, child.pid(), spec.session_id, spec.provider, socket);
      } catch (const util::Error& error) {
        give_up(error.what());
      }
      try {
        hand_to_reaper(child);
      } catch (const std::exception& error) {
        // Thread creation reports with std::system_error.
        give_up(std::string("failed to start session worker reaper: ") + error.what());
      }
      return StructuredSession{spec.session_id, spec.agent_dir, spec.runtime_dir / kEventLogFile, log};
    }
    std::optional<util::ExitStatus> ended;
    try {
      ended = child.try_wait();
    } catch (const util::IoError&) {
      // asked again at the next poll
    }
    if (ended) {
      const std::string line = last_log_line(log);
      throw util::Error(fmt::format("session worker exited during startup with {}{}", ended->to_string(),
                                    line.empty() ? "" : ": " + line));
    }
    std::this_thread::sleep_for(kLaunchPoll);
  }
}

}  // namespace zorvane::agent_runtime::lifecycle
