#include "sandbox/network.hpp"

#include "utf8/utf8.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

namespace zorvane::sandbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long slirp4netns may take to end once bwrap has.
constexpr std::chrono::seconds kSlirpEndLimit{2};
// The largest info bwrap writes is a few lines; more means something else writes there.
constexpr std::size_t kMostInfo = 4096;

// The sandbox's first process as bwrap's info names it ({"child-pid": N, ...}); nothing when bwrap
// ended (or closed the descriptor) before naming it.
std::optional<pid_t> read_child_pid(int info, Clock::time_point deadline) {
  std::string text;
  while (text.find('}') == std::string::npos && text.size() < kMostInfo) {
    if (!util::readable_before(info, deadline)) throw util::Error("bubblewrap did not report its sandbox in time");
    char piece[512];
    const std::size_t got = util::read_some(info, piece, sizeof piece);
    if (got == 0) break;
    text.append(piece, got);
  }
  const std::size_t key = text.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  std::size_t at = text.find(':', key);
  if (at == std::string::npos) return std::nullopt;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10; ++at, ++digits) {
    value = value * 10 + (text[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  return util::checked_pid(value);
}

bool same_network_namespace(pid_t child) {
  struct stat own {};
  struct stat theirs {};
  const std::string path = "/proc/" + std::to_string(child) + "/ns/net";
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat(path.c_str(), &theirs) != 0) return true;
  return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

int status_code(const util::ExitStatus& status) {
  if (const auto code = status.code()) return *code;
  if (const auto signal = status.signal()) return 128 + *signal;
  return 1;
}

}  // namespace

fs::path world_proxy_socket(const fs::path& agent_dir) {
  const fs::path runtime = agent_dir / "runtime";
  util::create_dir_all(runtime, 0700);
  return runtime / kWorldProxySocketName;
}

std::vector<std::string> private_network_args(const fs::path& slirp4netns, const fs::path& bwrap) {
  return {std::string(kNetworkCommand), "--slirp4netns", utf8::lossy_path(slirp4netns), "--", utf8::lossy_path(bwrap)};
}

vocabulary::ProviderCommand with_private_network(const SandboxLayout& layout, const fs::path& slirp4netns,
                                                 vocabulary::ProviderCommand bwrap_command) {
  if (layout.relay_program.empty()) {
    throw util::Error("the sandbox's network needs the zorvane executable; set ZORVANE_BIN");
  }
  std::vector<std::string> args = private_network_args(slirp4netns, bwrap_command.program);
  std::vector<std::string>& inner = bwrap_command.args;
  auto separator = std::find(inner.begin(), inner.end(), "--");
  if (layout.world_proxy_port) {
    const std::string port = std::to_string(*layout.world_proxy_port);
    // Every world URL the agent holds names the proxy; the world's own address is out of reach.
    const std::vector<std::string> binds{"--ro-bind",
                                         utf8::lossy_path(layout.relay_program),
                                         std::string(kGuestRelayProgram),
                                         "--setenv",
                                         "WORLD_INTERNAL_BASE_URL",
                                         "http://world:" + port};
    separator = inner.insert(separator, binds.begin(), binds.end()) + static_cast<std::ptrdiff_t>(binds.size());
    const std::vector<std::string> relay{std::string(kGuestRelayProgram),
                                         std::string(kPortCommand),
                                         "--port",
                                         port,
                                         "--socket",
                                         layout.guest_runtime + "/" + std::string(kWorldProxySocketName),
                                         "--"};
    if (separator != inner.end()) ++separator;
    inner.insert(separator, relay.begin(), relay.end());
  }
  args.insert(args.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  return vocabulary::ProviderCommand{layout.relay_program, std::move(args), std::move(bwrap_command.env),
                                     std::move(bwrap_command.cwd)};
}

std::vector<std::string>::iterator guest_command(std::vector<std::string>& args) {
  auto at = args.begin();
  const auto after_separator = [&](auto from) {
    const auto separator = std::find(from, args.end(), "--");
    return separator == args.end() ? separator : separator + 1;
  };
  if (at != args.end() && *at == kNetworkCommand) at = after_separator(at);  // past sandbox-network's options
  at = after_separator(at);                                                  // past bwrap's
  if (at != args.end() && *at == kGuestRelayProgram) at = after_separator(at);
  return at;
}

int run_with_private_network(const fs::path& slirp4netns, std::vector<std::string> bwrap_argv) {
  if (bwrap_argv.empty()) {
    std::cerr << "Error: no bubblewrap command to run" << std::endl;
    return 2;
  }
  const Clock::time_point deadline = Clock::now() + kNetworkReadyLimit;
  std::optional<util::Child> bwrap;
  std::optional<util::Child> slirp;
  util::UniqueFd slirp_exit;
  // Held until bwrap is killed on a failure: closing it would let the command run.
  util::UniqueFd go_write;
  try {
    // bwrap reports its sandbox's pid on `info` and runs the command only once `go` has a byte.
    auto [info_read, info_write] = util::make_pipe();
    auto [go_read, go_write_end] = util::make_pipe();
    go_write = std::move(go_write_end);
    util::Command sandbox(bwrap_argv.front());
    sandbox.args({"--info-fd", std::to_string(info_write.get()), "--block-fd", std::to_string(go_read.get())});
    sandbox.args(std::vector<std::string>(bwrap_argv.begin() + 1, bwrap_argv.end()));
    sandbox.keep_fd(info_write.get()).keep_fd(go_read.get()).kill_on_drop(util::KillOnDrop::Process);
    bwrap.emplace(sandbox.spawn());
    info_write.reset();
    go_read.reset();

    const std::optional<pid_t> child = read_child_pid(info_read.get(), deadline);
    if (!child) return status_code(bwrap->wait());
    // slirp4netns would otherwise plug its interface into the host's own namespace.
    if (same_network_namespace(*child)) throw util::Error("the sandbox has no network namespace of its own");

    // slirp4netns writes "1" on `ready` once the namespace's interface is up, and ends when `exit`
    // closes (so also when this process dies).
    auto [ready_read, ready_write] = util::make_pipe();
    auto [exit_read, exit_write] = util::make_pipe();
    util::Command network(slirp4netns);
    const std::string sandbox_ns = "/proc/" + std::to_string(*child) + "/ns/";
    network.args({"--configure", "--mtu=65520", "--disable-host-loopback",
                  "--ready-fd=" + std::to_string(ready_write.get()), "--exit-fd=" + std::to_string(exit_read.get())});
    // Unprivileged, bwrap's user namespace owns the network namespace and slirp4netns must join it
    // first; run by root, bwrap makes the network namespace before it drops into a user namespace.
    if (::geteuid() != 0) network.arg("--userns-path=" + sandbox_ns + "user");
    network.args({"--netns-type=path", sandbox_ns + "net", "tap0"});
    network.keep_fd(ready_write.get()).keep_fd(exit_read.get());
    network.set_stdin(util::Stdio::null()).set_stdout(util::Stdio::null()).set_stderr(util::Stdio::null());
    network.kill_on_drop(util::KillOnDrop::Process);
    slirp.emplace(network.spawn());
    ready_write.reset();
    exit_read.reset();
    slirp_exit = std::move(exit_write);

    char byte = 0;
    if (!util::readable_before(ready_read.get(), deadline) || util::read_some(ready_read.get(), &byte, 1) != 1) {
      throw util::Error("the sandbox's network did not come up within " + std::to_string(kNetworkReadyLimit.count()) +
                        " s");
    }
    util::write_all(go_write.get(), "1");
  } catch (const error::Error& error) {
    if (bwrap) bwrap->kill_and_reap();
    std::cerr << "Error: failed to set up the sandbox's network: " << error.what() << std::endl;
    return 1;
  }
  go_write.reset();
  const util::ExitStatus status = bwrap->wait();
  slirp_exit.reset();
  try {
    (void)slirp->wait_within(kSlirpEndLimit);
  } catch (const error::Error&) {
    // Killed and reaped by the bounded wait; bwrap's status is what counts.
  }
  return status_code(status);
}

}  // namespace zorvane::sandbox
