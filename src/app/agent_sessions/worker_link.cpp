#include "app/agent_sessions/worker_link.hpp"

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/socket_path.hpp"
#include "agent_runtime/worker/client.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/signal_queue.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/process_info.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::app::agent_sessions {

namespace {

namespace asio = boost::asio;
using agent_runtime::WorkerEvent;
using agent_runtime::WorkerFrame;
constexpr unsigned kAttemptsWithoutWorker = 3;
constexpr unsigned kAttemptsWithWorker = 10;

struct LinkEnd {
  enum class Kind { Ended, Replaced, Failed } kind;
  std::string message;
};

LinkEnd ended() { return LinkEnd{LinkEnd::Kind::Ended, {}}; }
LinkEnd replaced() { return LinkEnd{LinkEnd::Kind::Replaced, {}}; }
LinkEnd failed(std::string message) { return LinkEnd{LinkEnd::Kind::Failed, std::move(message)}; }

std::string incompatible(std::uint32_t version) {
  return "worker protocol version " + std::to_string(version) + " is incompatible with app version " +
         std::to_string(agent_runtime::kWorkerProtocolVersion) +
         "; reinstall Zorvane in the environment that started this agent, then restart it";
}

using agent_runtime::worker::WorkerClient;
using agent_runtime::worker::WorkerDeadline;

// One connection, shared by the link and its line reader; used on the link's strand only.
using Connection = std::shared_ptr<WorkerClient>;

// Complete lines read at once, each with its line feed (WorkerClient::next_lines); none at the
// end of the stream (no error) or when reading failed.
struct LinesRead {
  std::string lines;
  std::optional<std::string> error;
};

async::Task<LinesRead> read_worker_lines(Connection connection) {
  auto reading = connection->next_lines();
  async::Attempt<std::optional<std::string>> read = co_await async::attempt<util::IoError>(std::move(reading));
  if (!read) co_return LinesRead{{}, read.failure()};
  co_return LinesRead{std::move(*read).value_or(std::string()), std::nullopt};
}

// Writes a command line; false when that failed or took longer than the worker I/O limit (the
// connection is closed then).
async::Task<bool> send_command(Connection connection, agent_runtime::RuntimeCommand command) {
  auto sending = connection->send(std::move(command));
  const async::Attempt<void> sent = co_await async::attempt<util::Error>(std::move(sending));
  co_return sent.ok();
}

std::variant<WorkerFrame, std::string> decode_frame(std::string_view line) {
  try {
    return json::decode<WorkerFrame>(line);
  } catch (const json::DecodeError& error) {
    return std::string(error.what());
  }
}

std::chrono::milliseconds backoff(unsigned attempts) {
  return std::chrono::milliseconds(std::min(50u << std::min(attempts, 5u), 1000u));
}

struct CommandsReady {};
using RelaySignal = std::variant<LinesRead, CommandsReady>;
using RelayQueue = async::SignalQueue<RelaySignal>;

// Hands over what each read completes, so a burst of events costs one hand-over per read.
async::Task<void> relay_lines(Connection connection, RelayQueue::Sender send) {
  for (;;) {
    LinesRead read = co_await read_worker_lines(connection);
    const bool last = read.lines.empty();
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    RelaySignal signal(std::move(read));
    co_await send.send_and_wait(std::move(signal));
    if (last) co_return;
  }
}

// Says that a command is queued, taking nothing, so stopping it loses no command.
async::Task<void> relay_commands(std::shared_ptr<CommandReceiver> commands, RelayQueue::Sender send) {
  for (;;) {
    co_await commands->ready();
    RelaySignal signal(CommandsReady{});
    co_await send.send_and_wait(std::move(signal));
  }
}

class WorkerLink {
 public:
  WorkerLink(SessionsRef sessions, std::shared_ptr<AgentSession> session, std::shared_ptr<CommandReceiver> commands,
             std::filesystem::path agent_dir)
      : sessions_(std::move(sessions)),
        session_(std::move(session)),
        commands_(std::move(commands)),
        agent_dir_(std::move(agent_dir)),
        socket_(agent_runtime::socket_path(agent_dir_)) {}

  async::Task<LinkEnd> run() {
    for (;;) {
      auto connecting = WorkerClient::connect(socket_);
      async::Attempt<WorkerClient> connected = co_await async::attempt<error::Error>(std::move(connecting));
      if (!connected) {
        ++attempts_;
        const std::optional<agent_runtime::WorkerMetadata> identity = co_await identify();
        if (!identity) {
          if (attempts_ >= kAttemptsWithoutWorker) co_return ended();
        } else if (identity->session_id != session_->info().id) {
          co_return replaced();
        } else if (attempts_ >= kAttemptsWithWorker) {
          co_return failed(connected.failure());
        }
        co_await async::sleep_for(backoff(attempts_));
        continue;
      }
      attempts_ = 0;
      auto connection = std::make_shared<WorkerClient>(std::move(*connected));
      std::optional<LinkEnd> end = co_await serve(connection);
      connection->close();
      if (end) co_return std::move(*end);
    }
  }

  // Closing events, the registry entry, the run of a session this app started.
  async::Task<void> close(const LinkEnd& end) {
    if (!session_->ended()) {
      if (end.kind == LinkEnd::Kind::Failed) {
        session_->publish("session.error", nlohmann::ordered_json{{"message", end.message}});
        session_->publish("session.status", nlohmann::ordered_json{{"status", "error"}, {"detail", "Session ended"}});
      } else {
        session_->publish("session.status", nlohmann::ordered_json{{"status", "closed"}, {"detail", "Session ended"}});
      }
    }
    std::optional<RegisteredSession> removed =
        sessions_->registry.remove_if_session(session_->info().id, session_.get());
    if (!removed) co_return;
    sessions_->changed();
    if (!removed->runtime) co_return;
    const std::optional<std::string> failure = co_await agent_runtime::service::finish_after_worker(
        std::move(*removed->runtime), std::nullopt, sessions_->preparation, sessions_->blocking);
    if (failure) std::cerr << "Warning: failed to finalize ended agent session: " << *failure << "\n" << std::flush;
    sessions_->changed();
  }

 private:
  async::Task<std::optional<agent_runtime::WorkerMetadata>> identify() {
    auto look = [dir = agent_dir_] { return current_worker_identity(dir); };
    co_return co_await async::run_blocking(sessions_->blocking, std::move(look));
  }

  // One connection: attach, handshake, relay. Nothing when the link should connect again.
  async::Task<std::optional<LinkEnd>> serve(Connection connection) {
    bool lost = false;
    auto attaching = connection->attach(session_->last_sequence(), kReplayTail);
    if (!co_await async::attempt<util::Error>(std::move(attaching))) {
      attempts_ = 1;
      const std::optional<agent_runtime::WorkerMetadata> identity = co_await identify();
      if (identity && identity->session_id != session_->info().id) co_return replaced();
      std::error_code ec;
      if (!std::filesystem::exists(socket_, ec)) co_return ended();
      if (identity) co_return std::nullopt;
      lost = true;
    } else if (std::optional<LinkEnd> end = co_await handshake(connection, lost)) {
      co_return end;
    }
    if (lost) {
      // Counted apart from failed connects, which a connection that was accepted resets.
      if (++lost_handshakes_ >= kAttemptsWithoutWorker) co_return ended();
      co_await async::sleep_for(backoff(lost_handshakes_));
      co_return std::nullopt;
    }
    lost_handshakes_ = 0;
    if (session_->ended()) co_return ended();
    if (unsent_) {
      if (!co_await send_command(connection, *unsent_)) co_return std::nullopt;
      unsent_.reset();
    }
    co_return co_await relay(connection);
  }

  // Nothing once "ready" came, or with `lost` set when the stream failed or ended while no worker
  // of this session runs any more: a worker killed while this connection waited in its backlog
  // resets it, which is the worker's end, not a fault of its handshake.
  async::Task<std::optional<LinkEnd>> handshake(Connection connection, bool& lost) {
    std::vector<WorkerEvent> buffered;
    {
      const WorkerDeadline deadline(co_await asio::this_coro::executor, *connection, kHandshakeLimit);
      for (;;) {
        auto reading = connection->next_line();
        async::Attempt<std::optional<std::string>> read = co_await async::attempt<util::IoError>(std::move(reading));
        if (deadline.expired()) co_return failed("worker handshake timed out");
        if (!read || !*read) {
          const std::optional<agent_runtime::WorkerMetadata> identity = co_await identify();
          if (!identity) {
            lost = true;
            co_return std::nullopt;
          }
          if (!read) co_return failed("worker handshake read failed: " + read.failure());
          co_return failed("worker closed during handshake");
        }
        std::variant<WorkerFrame, std::string> decoded = decode_frame(**read);
        if (auto* reason = std::get_if<std::string>(&decoded)) co_return failed("invalid worker handshake: " + *reason);
        WorkerFrame& frame = std::get<WorkerFrame>(decoded);
        if (auto* event = std::get_if<agent_runtime::frame::Event>(&frame)) {
          if (buffered.size() >= kReplayTail) co_return failed("worker replay exceeded its configured limit");
          buffered.push_back(std::move(event->event));
        } else if (auto* error = std::get_if<agent_runtime::frame::Error>(&frame)) {
          co_return failed(error->message);
        } else {
          const auto& ready = std::get<agent_runtime::frame::Ready>(frame);
          if (ready.session_id != session_->info().id) co_return replaced();
          if (ready.protocol_version != agent_runtime::kWorkerProtocolVersion) {
            co_return failed(incompatible(ready.protocol_version));
          }
          break;
        }
      }
    }
    if (session_->publish_worker_events(buffered) && !session_->ended()) sessions_->changed();
    co_return std::nullopt;
  }

  async::Task<std::optional<LinkEnd>> relay(Connection connection) {
    RelayQueue signals(co_await asio::this_coro::executor);
    signals.add_source(relay_lines(connection, signals.sender()));
    signals.add_source(relay_commands(commands_, signals.sender()));
    std::optional<LinkEnd> end;
    for (;;) {
      std::optional<RelaySignal> signal = co_await signals.next();
      if (!signal) break;
      if (std::holds_alternative<CommandsReady>(*signal)) {
        std::optional<agent_runtime::RuntimeCommand> command = commands_->try_recv();
        if (!command) continue;
        if (!co_await send_command(connection, *command)) {
          unsent_ = std::move(*command);
          break;
        }
        continue;
      }
      const LinesRead& read = std::get<LinesRead>(*signal);
      end = take_lines(read.lines);
      if (end) break;
      if (read.error) {
        end = failed("worker read failed: " + *read.error);
        break;
      }
      if (read.lines.empty()) break;  // the worker closed the connection: ask again for what is missing
    }
    connection->close();
    co_await signals.stop();
    co_return end;
  }

  // Acts on each line in order, the events of consecutive lines stored together; the link's end
  // once a line ends it.
  std::optional<LinkEnd> take_lines(std::string_view lines) {
    std::optional<LinkEnd> end;
    for (std::size_t start = 0; start < lines.size() && !end;) {
      const std::size_t stop = lines.find('\n', start);
      const std::string_view line = lines.substr(start, stop - start);
      start = stop + 1;
      std::variant<WorkerFrame, std::string> decoded = decode_frame(line);
      auto* frame = std::get_if<WorkerFrame>(&decoded);
      if (auto* event = frame ? std::get_if<agent_runtime::frame::Event>(frame) : nullptr) {
        events_.push_back(std::move(event->event));
        // A status may end the session, and with it the link before the next line.
        if (events_.back().type == "session.status") end = publish_events();
        continue;
      }
      // The events before it first: one that ends the session ends the link before this line.
      end = publish_events();
      if (end) break;
      if (!frame) {
        end = failed("invalid worker frame: " + std::get<std::string>(decoded));
      } else if (auto* error = std::get_if<agent_runtime::frame::Error>(frame)) {
        end = failed(error->message);
      } else {
        const auto& ready = std::get<agent_runtime::frame::Ready>(*frame);
        if (ready.session_id != session_->info().id) {
          end = replaced();
        } else if (ready.protocol_version != agent_runtime::kWorkerProtocolVersion) {
          end = failed(incompatible(ready.protocol_version));
        }
      }
    }
    if (end) return end;
    return publish_events();
  }

  // Stores the events taken so far; the link's end once one of them ended the session.
  std::optional<LinkEnd> publish_events() {
    if (events_.empty()) return std::nullopt;
    // The list shows each session's status word: browsers reload it when one changes (an end is
    // told once, by the removal that follows it).
    if (session_->publish_worker_events(events_) && !session_->ended()) sessions_->changed();
    events_.clear();
    if (session_->ended()) return ended();
    return std::nullopt;
  }

  SessionsRef sessions_;
  std::shared_ptr<AgentSession> session_;
  std::shared_ptr<CommandReceiver> commands_;
  std::filesystem::path agent_dir_;
  std::filesystem::path socket_;
  unsigned attempts_ = 0;
  unsigned lost_handshakes_ = 0;  // handshakes in a row that lost a worker no longer running
  // A command whose write failed, written again after the next handshake.
  std::optional<agent_runtime::RuntimeCommand> unsent_;
  // Events of consecutive lines, stored together.
  std::vector<WorkerEvent> events_;
};

}  // namespace

std::optional<agent_runtime::WorkerMetadata> current_worker_identity(const std::filesystem::path& agent_dir) {
  agent_runtime::WorkerMetadata metadata;
  try {
    metadata = agent_runtime::lifecycle::read_worker_metadata(
        agent_dir / "runtime" / agent_runtime::kWorkerMetadataFile, "failed to read worker metadata: ");
  } catch (const util::Error&) {
    return std::nullopt;
  }
  if (!metadata.process_start_ticks) return std::nullopt;
  if (!agent_runtime::lifecycle::same_path_components(agent_runtime::socket_path(agent_dir), metadata.socket)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> ticks = util::process_start_ticks(static_cast<pid_t>(metadata.pid));
  if (!ticks || *ticks != *metadata.process_start_ticks) return std::nullopt;
  return metadata;
}

async::Task<void> run_worker_link(SessionsRef sessions, std::shared_ptr<AgentSession> session,
                                  std::shared_ptr<CommandReceiver> commands, std::filesystem::path agent_dir) {
  WorkerLink link(std::move(sessions), std::move(session), std::move(commands), std::move(agent_dir));
  LinkEnd end = co_await link.run();
  co_await link.close(end);
}

void connect_worker(asio::any_io_executor loop, SessionsRef sessions, std::shared_ptr<AgentSession> session,
                    CommandReceiver commands, std::filesystem::path agent_dir) {
  auto receiver = std::make_shared<CommandReceiver>(std::move(commands));
  asio::co_spawn(async::new_strand(loop),
                 run_worker_link(std::move(sessions), std::move(session), std::move(receiver), std::move(agent_dir)),
                 asio::detached);
}

}  // namespace zorvane::app::agent_sessions
