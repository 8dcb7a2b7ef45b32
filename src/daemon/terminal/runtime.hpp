#pragma once

#include "async/asio.hpp"
#include "async/broadcast.hpp"
#include "async/watch.hpp"
#include "daemon/terminal/event.hpp"
#include "daemon/terminal/host_terminal_callbacks.hpp"
#include "daemon/terminal/interactive_clients.hpp"
#include "daemon/terminal/output_history.hpp"
#include "daemon/terminal/pty.hpp"
#include "daemon/terminal/reader_control.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "vt/terminal.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::terminal {

inline constexpr std::size_t kOutputBroadcastCapacity = 256;
inline constexpr std::size_t kScrollbackLines = 10000;
inline constexpr std::size_t kInputMessageLimit = 1024 * 1024;

using OutputBroadcast = async::Broadcast<OutputChunk>;
using OutputReceiver = OutputBroadcast::Receiver;
using ClosedReceiver = async::Watch<bool>::Receiver;
using SizeReceiver = async::Watch<PtySize>::Receiver;

// Kills a terminal's child without its process id. Throws on failure.
using KillHandle = std::function<void()>;

// Reports the end of a terminal's process, for the thread that watches it (the wait thread, or
// the monitor of a terminal taken over from another daemon). Holds no reference to the
// runtime itself.
struct ExitReporter {
  std::string id;
  std::shared_ptr<std::atomic<bool>> exited;
  async::Watch<bool> closed;
  std::shared_ptr<ReaderControl> reader;
  TerminalEventSender events;

  // Sets the exited flag; then, once the reader has recorded what the process left in the PTY
  // (at most 1 s: processes left in the group may keep it open), the closed flag; then sends
  // Exited. Streams end on the closed flag and send what the history holds, so the process's
  // last output reaches them.
  void operator()(bool success);
};

// One persistent terminal owned by the daemon: a PTY whose master side the daemon keeps open,
// a screen emulator fed with everything the terminal prints, the last 4 MiB of output in
// numbered chunks, a broadcast of new chunks and the table of interactive clients whose sizes
// decide the PTY's size. Its output is read on the event loop given at its start (a strand of its
// own), and a wait thread watches its process; both reach the daemon only through its
// terminal-event queue.
//
// Always shared. Errors are util::Error texts. Lock order: interactive clients, size, PTY
// master, size, emulator, output history; interactive clients, writer, input line.
class TerminalRuntime : public std::enable_shared_from_this<TerminalRuntime> {
 public:
  // What a runtime is assembled from: by spawn() from a new PTY, or from the state another
  // daemon handed over.
  struct Parts {
    std::string id;
    // The first process in the PTY, leader of its session and process group.
    std::optional<pid_t> child_pid;
    KillHandle killer;
    util::UniqueFd master;
    // A close-on-exec duplicate of the master through which all input is written.
    util::UniqueFd writer;
    PtySize size;
    OutputHistory history;
    // Set for imported terminals, whose reader starts parked.
    bool reader_paused = false;
  };

  // Builds the runtime without starting any thread; use spawn() or a handoff import.
  explicit TerminalRuntime(Parts parts);
  ~TerminalRuntime();
  TerminalRuntime(const TerminalRuntime&) = delete;
  TerminalRuntime& operator=(const TerminalRuntime&) = delete;

  // Starts the shell (or `command` through the shell's "-lc") in a new PTY of rows x cols
  // (0 raised to 1) in `cwd`, its output reader on `loop` and its wait thread. A cwd or command
  // holding a NUL byte is refused.
  static std::shared_ptr<TerminalRuntime> spawn(std::string id, const std::filesystem::path& cwd,
                                                std::optional<std::string> command, std::uint16_t rows,
                                                std::uint16_t cols, TerminalEventSender events,
                                                const async::asio::any_io_executor& loop);

  // Starts reading the output from `fd` (a copy of the master, owned from then on) on a strand of
  // `loop`. Makes the master non-blocking, for every copy of it.
  void start_reader(util::UniqueFd fd, TerminalEventSender events, const async::asio::any_io_executor& loop);
  // What a thread watching the terminal's process uses to report its end.
  ExitReporter exit_reporter(TerminalEventSender events) const;

  const std::string& id() const { return id_; }
  std::optional<pid_t> child_pid() const { return child_pid_; }
  bool exited() const { return exited_->load(); }

  // Writes a client's keyboard bytes and returns the input lines they completed. Waits while the
  // program's input is full.
  std::vector<std::string> write_input(std::string_view client_id, std::string_view bytes);
  struct InputWrite {
    std::size_t written = 0;
    std::vector<std::string> lines;
  };
  // write_input() without waiting, for the event loop: writes what the program's input takes now,
  // nothing while another write holds the PTY, and tells how much that was and the lines it
  // completed. The caller hands the rest to write_input() where waiting is allowed.
  InputWrite write_input_now(std::string_view client_id, std::string_view bytes);
  // Sets a client's size; the PTY takes it, as this client is now the most recent one.
  void resize(std::string_view client_id, std::uint16_t rows, std::uint16_t cols);
  void attach_interactive_client(const std::string& client_id);
  // Unregisters a client; the PTY takes the size of the most recent remaining one, if any.
  void detach_interactive_client(std::string_view client_id);
  // Sets the PTY, the emulator and the size watchers to `size` unless it is the current one.
  void apply_size(const PtySize& size);
  PtySize current_size() const;

  // Copies of the retained chunks newer than `sequence`, oldest first.
  std::vector<OutputChunk> history_after(std::uint64_t sequence) const;
  std::uint64_t last_sequence() const;

  // Receives the chunks sent after this call; falls behind after 256 and is told how many it
  // missed (catch up with history_after).
  OutputReceiver subscribe() const { return output_.subscribe(); }
  // True once the output ended or the child exited; the current value counts as seen.
  ClosedReceiver subscribe_closed() const { return closed_.subscribe(); }
  bool closed() const { return closed_.get(); }
  // Size changes; the current value counts as seen.
  SizeReceiver subscribe_size() const { return size_updates_.subscribe(); }

  // True when the process's group is the PTY's foreground process group.
  bool is_foreground_process(pid_t pid) const;

  // Ends the terminal's process group: SIGHUP, then SIGTERM after 300 ms, then SIGKILL after
  // another 500 ms; fails when the group's leader survives SIGKILL for 1 s. Blocks (about 1.8 s
  // at most); the terminal leaves the daemon when its Exited event arrives.
  void stop();
  // stop() for several terminals at once, in the time of one: each step signals every group
  // still running, then waits for them together. Gives each terminal's failure text, or nothing
  // where it stopped.
  static std::vector<std::optional<std::string>> stop_all(const std::vector<TerminalRuntime*>& terminals);

  // Parks the output reader between reads, waiting at most `timeout` (so never on the reader's
  // loop); a parked reader does not read the PTY, so what programs print meanwhile stays in the
  // PTY. Throws util::Error "terminal reader did not pause before {timeout}ms".
  void pause_for_handoff(std::chrono::milliseconds timeout);
  // The two halves of pause_for_handoff, so that many readers park at the same time: the request
  // returns at once; the wait throws as pause_for_handoff once `deadline` has passed.
  void request_handoff_pause();
  void wait_handoff_paused(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout);
  void resume_after_handoff();
  // A close-on-exec duplicate of the PTY master for a replacement daemon; the caller owns it.
  util::UniqueFd duplicate_handoff_fd() const;

  // Runs f(emulator) under the emulator lock.
  template <class F>
  decltype(auto) with_emulator(F&& f) {
    std::lock_guard lock(emulator_mutex_);
    return f(emulator_);
  }
  // Runs f(emulator, history) under the emulator lock and, inside it, the history lock: the
  // screen then shows exactly the output up to the history's last sequence. A chunk is broadcast
  // just after it is recorded, so a receiver that subscribed before may still get it: its
  // sequence is not greater than the history's last one then.
  template <class F>
  decltype(auto) with_emulator_and_history(F&& f) {
    std::lock_guard emulator_lock(emulator_mutex_);
    std::lock_guard history_lock(history_mutex_);
    return f(emulator_, history_);
  }

 private:
  friend class OutputReader;
  // Feeds, records and broadcasts one read, reports a new title and answers the program's queries.
  void record_output(std::string_view bytes, std::optional<std::string>& last_title, TerminalEventSender& events);
  // Feeds, records and broadcasts one read; returns the replies and title change it caused.
  std::pair<std::vector<std::string>, HostTerminalCallbacks::TitleChange> take_output(std::string_view bytes);
  void write_replies(const std::vector<std::string>& replies);
  // Refuses input over the limit or from a client not attached; typing makes the client the most
  // recent. Under the clients' lock.
  void admit_input(std::string_view client_id, std::string_view bytes);
  void start_wait_thread(util::Child child, TerminalEventSender events);

  const std::string id_;
  const std::optional<pid_t> child_pid_;
  std::mutex killer_mutex_;
  KillHandle killer_;
  mutable std::mutex master_mutex_;
  PtyMaster master_;
  std::mutex writer_mutex_;
  util::UniqueFd writer_;
  const std::shared_ptr<std::atomic<bool>> exited_;
  OutputBroadcast output_;
  async::Watch<bool> closed_;
  mutable std::mutex history_mutex_;
  OutputHistory history_;
  mutable std::mutex emulator_mutex_;
  std::shared_ptr<HostTerminalCallbacks> callbacks_;
  vt::Terminal emulator_;
  async::Watch<PtySize> size_updates_;
  const std::shared_ptr<ReaderControl> reader_control_;
  std::mutex clients_mutex_;
  InteractiveClients clients_;
  std::mutex input_line_mutex_;
  std::string input_line_;
  mutable std::mutex size_mutex_;
  PtySize size_;
};

}  // namespace zorvane::daemon::terminal
