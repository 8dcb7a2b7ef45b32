/*
 * Implements the daemon's persistent terminal. spawn() checks the request, opens a PTY, starts the
 * child on its slave, drops the slave, and gives one duplicate of the master to the reader and
 * another to the writer. Input is first admitted under the clients' lock, then written under the
 * writer lock, and only then scanned for completed lines. Every size change goes through
 * apply_size(), which updates the master, the stored size, the emulator and the size watchers in
 * that order. Stopping signals process groups step by step, and the handoff methods only forward
 * to the shared ReaderControl.
 */
#include "daemon/terminal/runtime.hpp"

#include "daemon/terminal/input_line.hpp"
#include "daemon/terminal/process_group.hpp"
#include "daemon/terminal/spawn.hpp"
#include "error/error.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"

#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace zorvane::daemon::terminal {

namespace {

// Adds `context` in front of the I/O error's text and throws that as util::Error. Because it never
// returns, the code after each catch in spawn() can rely on the PTY and the child having been set.
[[noreturn]] void fail(std::string_view context, const std::exception& error) {
  throw util::Error(std::string(context) + error.what());
}

}  // namespace

TerminalRuntime::TerminalRuntime(Parts parts)
    : id_(std::move(parts.id)),
      child_pid_(parts.child_pid),
      killer_(std::move(parts.killer)),
      master_(std::move(parts.master)),
      writer_(std::move(parts.writer)),
      exited_(std::make_shared<std::atomic<bool>>(false)),
      output_(kOutputBroadcastCapacity),
      closed_(false),
      history_(std::move(parts.history)),
      callbacks_(std::make_shared<HostTerminalCallbacks>()),
      emulator_(parts.size.rows, parts.size.cols, kScrollbackLines),
      size_updates_(parts.size),
      reader_control_(std::make_shared<ReaderControl>(parts.reader_paused)),
      size_(parts.size) {
  emulator_.set_callbacks(callbacks_);
}

TerminalRuntime::~TerminalRuntime() { output_.close(); }

std::shared_ptr<TerminalRuntime> TerminalRuntime::spawn(std::string id, const std::filesystem::path& cwd,
                                                        std::optional<std::string> command, std::uint16_t rows,
                                                        std::uint16_t cols, TerminalEventSender events,
                                                        const async::asio::any_io_executor& loop) {
  // The system calls would stop at a NUL and start the shell somewhere else than asked.
  if (cwd.native().find('\0') != std::string::npos) {
    throw util::Error("terminal working directory contains a NUL byte");
  }
  if (command && command->find('\0') != std::string::npos) throw util::Error("terminal command contains a NUL byte");
  // The error_code overload makes a failed stat count as "not a directory" instead of throwing
  // std::filesystem_error.
  std::error_code ignored;
  if (!std::filesystem::is_directory(cwd, ignored)) {
    throw util::Error("terminal working directory does not exist: " + cwd.string());
  }
  const PtySize size = pty_size(rows, cols);
  PtyPair pty;
  try {
    pty = open_pty(size);
  } catch (const util::IoError& error) {
    fail("failed to open terminal: ", error);
  }
  // Optional so the child can be declared outside the try and emplaced inside it; it gets the
  // slave's descriptor and the terminal id.
  std::optional<util::Child> child;
  try {
    child.emplace(spawn_on_pty(terminal_shell_command(command), cwd, pty.slave.get(), id));
  } catch (const util::IoError& error) {
    fail("failed to start terminal command: ", error);
  }
  // The master reports the end of output (EIO) only once every holder of the slave is gone.
  pty.slave.reset();

  const pid_t pid = child->pid();
  if (!pty.master) {
    throw util::Error("terminal master does not expose a Unix descriptor");
  }
  // Two separate duplicates: the reader owns one, the input writer the other, and master_ keeps
  // the original for resizes, foreground queries and handoff.
  util::UniqueFd reader_fd = duplicate_file(pty.master.get());
  util::UniqueFd writer_fd = duplicate_file(pty.master.get());

  Parts parts;
  parts.id = std::move(id);
  parts.child_pid = pid;
  parts.master = std::move(pty.master);
  parts.writer = std::move(writer_fd);
  parts.size = size;
  auto runtime = std::make_shared<TerminalRuntime>(std::move(parts));
  // The killer holds the exited flag only weakly, so it does not keep the flag alive. When the
  // flag is still there and set, the killer returns without signalling, so a process already
  // reported as ended is not sent SIGKILL.
  std::weak_ptr<std::atomic<bool>> exited = runtime->exited_;
  runtime->killer_ = [pid, exited] {
    const auto flag = exited.lock();
    if (flag && flag->load()) {
      return;
    }
    util::signal_process(pid, SIGKILL);
  };
  runtime->start_reader(std::move(reader_fd), events, loop);
  // Until the wait thread owns the child, an early failure kills and reaps it.
  runtime->start_wait_thread(std::move(*child), std::move(events));
  return runtime;
}

void TerminalRuntime::admit_input(std::string_view client_id, std::string_view bytes) {
  // The size limit is checked before the attachment. Empty input from an attached client passes
  // but returns before touch(), so it does not make that client the most recent one.
  if (bytes.size() > kInputMessageLimit) {
    throw util::Error("terminal input exceeds the 1 MiB message limit");
  }
  if (!clients_.contains(client_id)) {
    throw util::Error("terminal input requires an interactive attachment");
  }
  if (bytes.empty()) return;
  // Typing counts as activity: the PTY follows the client in use.
  if (const std::optional<PtySize> size = clients_.touch(client_id)) {
    apply_size(*size);
  }
}

std::vector<std::string> TerminalRuntime::write_input(std::string_view client_id, std::string_view bytes) {
  {
    std::lock_guard clients_lock(clients_mutex_);
    admit_input(client_id, bytes);
  }
  if (bytes.empty()) return {};
  // Not under the clients' lock: the wait for room must not hold up the loop's writes and sizes.
  std::lock_guard writer_lock(writer_mutex_);
  try {
    write_waiting(writer_.get(), bytes);
  } catch (const util::IoError& error) {
    fail("failed to write terminal input: ", error);
  }
  std::lock_guard line_lock(input_line_mutex_);
  return scan_input_line(input_line_, bytes);
}

TerminalRuntime::InputWrite TerminalRuntime::write_input_now(std::string_view client_id, std::string_view bytes) {
  // The clients' lock is held throughout. try_to_lock means the event loop never waits behind a
  // blocking write_input(): when another write holds the PTY, `written` stays 0.
  std::lock_guard clients_lock(clients_mutex_);
  admit_input(client_id, bytes);
  InputWrite done;
  std::unique_lock writer_lock(writer_mutex_, std::try_to_lock);
  if (bytes.empty() || !writer_lock) return done;
  // write_available advances `rest` past what was taken. For example, with 10 bytes of which the
  // program accepts 4, `rest` holds the last 6, `written` is 4, and only the first 4 bytes are
  // scanned for lines.
  std::string_view rest = bytes;
  try {
    write_available(writer_.get(), rest);
  } catch (const util::IoError& error) {
    fail("failed to write terminal input: ", error);
  }
  done.written = bytes.size() - rest.size();
  std::lock_guard line_lock(input_line_mutex_);
  done.lines = scan_input_line(input_line_, bytes.substr(0, done.written));
  return done;
}

void TerminalRuntime::resize(std::string_view client_id, std::uint16_t rows, std::uint16_t cols) {
  // The size is computed before the lock is taken. set_size then touch makes this client the most
  // recent one, whose size the PTY follows.
  const PtySize size = pty_size(rows, cols);
  std::lock_guard clients_lock(clients_mutex_);
  if (!clients_.contains(client_id)) {
    throw util::Error("terminal resize requires an interactive attachment");
  }
  clients_.set_size(client_id, size);
  clients_.touch(client_id);
  apply_size(size);
}

void TerminalRuntime::attach_interactive_client(const std::string& client_id) {
  std::lock_guard lock(clients_mutex_);
  clients_.attach(client_id);
}

void TerminalRuntime::detach_interactive_client(std::string_view client_id) {
  std::lock_guard lock(clients_mutex_);
  clients_.remove(client_id);
  if (const std::optional<PtySize> size = clients_.most_recent_size()) {
    try {
      apply_size(*size);
    } catch (const util::Error&) {
      // The PTY keeps its size; the remaining clients can resize again.
    }
  }
}

void TerminalRuntime::apply_size(const PtySize& requested) {
  // A zero dimension becomes 1, so a request of 0x80 is applied as 1x80. The size lock is released
  // before the master lock, in line with the documented order size, master, size.
  const PtySize size{std::max<std::uint16_t>(requested.rows, 1), std::max<std::uint16_t>(requested.cols, 1),
                     requested.pixel_width, requested.pixel_height};
  {
    std::lock_guard lock(size_mutex_);
    if (size_ == size) {
      return;
    }
  }
  {
    std::lock_guard lock(master_mutex_);
    try {
      master_.resize(size);
    } catch (const util::IoError& error) {
      fail("failed to resize terminal: ", error);
    }
  }
  {
    // size_ changes only after the master accepted the new size, so after a failed resize the same
    // size is still seen as new and is tried again.
    std::lock_guard lock(size_mutex_);
    size_ = size;
  }
  {
    std::lock_guard lock(emulator_mutex_);
    emulator_.resize(size.rows, size.cols);
  }
  size_updates_.send(size);
}

PtySize TerminalRuntime::current_size() const {
  std::lock_guard lock(size_mutex_);
  return size_;
}

std::vector<OutputChunk> TerminalRuntime::history_after(std::uint64_t sequence) const {
  std::lock_guard lock(history_mutex_);
  return history_.after(sequence);
}

std::uint64_t TerminalRuntime::last_sequence() const {
  std::lock_guard lock(history_mutex_);
  return history_.last_sequence();
}

bool TerminalRuntime::is_foreground_process(pid_t pid) const {
  // getpgid(0) would report the daemon's own group, so a non-positive pid is refused first; when
  // getpgid fails it returns -1, and the `group > 0` test turns that into false.
  if (pid <= 0) {
    return false;
  }
  std::optional<pid_t> foreground;
  {
    std::lock_guard lock(master_mutex_);
    foreground = master_.foreground_process_group();
  }
  const pid_t group = ::getpgid(pid);
  return foreground && group > 0 && *foreground == group;
}

void TerminalRuntime::stop() {
  // stop_all gives one entry per terminal passed, so front() is this terminal's result.
  const std::vector<std::optional<std::string>> failures = stop_all({this});
  if (failures.front()) throw util::Error(*failures.front());
}

std::vector<std::optional<std::string>> TerminalRuntime::stop_all(const std::vector<TerminalRuntime*>& terminals) {
  using std::chrono::milliseconds;
  // Terminals that have already exited are skipped and keep no failure. Those with a child pid go
  // into the signal steps; those without one are killed once through their killer under the killer
  // lock, without waiting.
  std::vector<std::optional<std::string>> failures(terminals.size());
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    TerminalRuntime& terminal = *terminals[i];
    if (terminal.exited_->load()) continue;
    if (terminal.child_pid_) {
      running.push_back(i);
      continue;
    }
    std::lock_guard lock(terminal.killer_mutex_);
    if (!terminal.killer_) {
      failures[i] = "terminal has no process identity";
      continue;
    }
    try {
      terminal.killer_();
    } catch (const error::Error& error) {
      failures[i] = std::string("failed to stop terminal: ") + error.what();
    }
  }
  // The leader counts as ended once it no longer runs: the group monitor of a terminal taken over
  // from another daemon notices only on its next round, and its zombie may never be reaped.
  auto ended = [&](std::size_t i) {
    return terminals[i]->exited_->load() || !util::process_running(*terminals[i]->child_pid_);
  };
  // Every step signals all groups still running before it waits, so many terminals stop in the
  // time of one.
  constexpr std::pair<int, milliseconds> kSteps[] = {
      {SIGHUP, milliseconds(300)}, {SIGTERM, milliseconds(500)}, {SIGKILL, milliseconds(1000)}};
  for (const auto& [signal, grace] : kSteps) {
    // A group that cannot be signalled leaves `running` at once, and its error becomes its failure
    // text.
    std::erase_if(running, [&](std::size_t i) {
      try {
        signal_group(*terminals[i]->child_pid_, signal);
        return false;
      } catch (const util::Error& error) {
        failures[i] = error.what();
        return true;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until every group in `running` has ended or this step's grace runs out.
    // The grace periods add up to 300 + 500 + 1000 = 1800 ms at most.
    for (;;) {
      std::erase_if(running, ended);
      if (running.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Returning as soon as no group is left means later, harsher signals are sent only to groups
    // that outlived the earlier steps.
    if (running.empty()) return failures;
  }
  // The only groups still in `running` here outlived the SIGKILL step.
  for (std::size_t i : running) failures[i] = "terminal process group did not exit after SIGKILL";
  return failures;
}

void TerminalRuntime::pause_for_handoff(std::chrono::milliseconds timeout) {
  request_handoff_pause();
  // The deadline is computed once from `timeout`; `timeout` is passed on only for the error
  // message.
  wait_handoff_paused(std::chrono::steady_clock::now() + timeout, timeout);
}

void TerminalRuntime::request_handoff_pause() { reader_control_->request_pause(); }

void TerminalRuntime::wait_handoff_paused(std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds timeout) {
  // wait_parked returns false when `deadline` passes before the reader has parked.
  if (!reader_control_->wait_parked(deadline)) {
    throw util::Error("terminal reader did not pause before " + std::to_string(timeout.count()) + "ms");
  }
}

void TerminalRuntime::resume_after_handoff() { reader_control_->resume(); }

util::UniqueFd TerminalRuntime::duplicate_handoff_fd() const {
  std::lock_guard lock(master_mutex_);
  // The descriptor is checked and duplicated under the master lock, so the same master is checked
  // and copied.
  if (master_.raw_fd() < 0) {
    throw util::Error("terminal master does not expose a Unix descriptor");
  }
  return duplicate_file(master_.raw_fd());
}

}  // namespace zorvane::daemon::terminal
