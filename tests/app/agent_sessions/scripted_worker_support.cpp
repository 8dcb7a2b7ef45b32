/*
 * Runs a fake session worker for the tests. The constructor binds a listening socket at the agent
 * directory's socket path, writes worker.json naming this process, and only then starts serve() on
 * its own thread. serve() waits on both the listener and an eventfd. Each accepted connection is
 * numbered under the mutex and handled on a thread of its own, where a WorkerPeer records every
 * line it reads into lines_ under the same mutex. The destructor signals the eventfd and joins the
 * serving thread before the peer threads, because serve() is the only code that appends to peers_.
 */
#include "agent_runtime/socket_path.hpp"
#include "scripted_worker.hpp"
#include "test_support/sockets.hpp"
#include "util/process_info.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace zorvane::app::agent_sessions {

// Buffered bytes are used before anything new is read, so lines that arrived in one read come out
// one call at a time. End of stream, a read error, the 20000 ms poll timeout or an already closed
// descriptor all give nullopt, and a partial line left in the buffer is never returned.
std::optional<std::string> WorkerPeer::read_line() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // heard_ runs before the line is returned, so the worker's record holds every line read,
      // even one the handler ignores.
      heard_(line);
      return line;
    }
    if (!fd_) return std::nullopt;
    pollfd ready{fd_.get(), POLLIN, 0};
    // poll gives 1 only when the single descriptor is ready. A timeout (0) or an error, EINTR
    // included, ends the read.
    if (::poll(&ready, 1, 20000) != 1) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void WorkerPeer::write(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ && done < bytes.size()) {
    // With MSG_NOSIGNAL, a write to a peer that has gone returns an error instead of raising
    // SIGPIPE in the test process. A failed or zero send just stops, and the rest of the bytes
    // stay unsent.
    const ssize_t wrote = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

void WorkerPeer::ready(const std::string& session_id, unsigned version) {
  write(nlohmann::json{
            {"type", "ready"}, {"session_id", session_id}, {"provider", "claude"}, {"protocol_version", version}}
            .dump() +
        "\n");
}

// The line is pasted together, so `type` and `payload` go in unescaped and `payload` must already
// be JSON text. server_ms is always 1.5, which the link tests use to tell the worker's events from
// the app's own.
void WorkerPeer::event(std::uint64_t seq, const std::string& type, const std::string& payload) {
  write(R"({"type":"event","event":{"seq":)" + std::to_string(seq) + R"(,"server_ms":1.5,"type":")" + type +
        R"(","payload":)" + payload + "}}\n");
}

void write_worker_json(const std::filesystem::path& agent_dir, const std::string& session_id,
                       const std::filesystem::path& socket) {
  std::filesystem::create_directories(agent_dir / "runtime");
  // pid, process group and start ticks all describe this test process, so a reader that checks
  // them against a running process finds it alive.
  const nlohmann::json metadata = {
      {"protocol_version", 2},        {"pid", ::getpid()},
      {"process_group", ::getpgrp()}, {"process_start_ticks", *util::process_start_ticks(::getpid())},
      {"session_id", session_id},     {"provider", "claude"},
      {"socket", socket.string()},
  };
  std::ofstream(agent_dir / "runtime" / "worker.json") << metadata.dump(2);
}

ScriptedWorker::ScriptedWorker(const std::filesystem::path& agent_dir, const std::string& session_id, Handler handler)
    : stop_(::eventfd(0, EFD_CLOEXEC)), handler_(std::move(handler)) {
  socket_ = agent_runtime::socket_path(agent_dir);
  std::filesystem::create_directories(socket_.parent_path());
  // The socket is listening, with a backlog of 16, before worker.json names it, so anyone who
  // reads the file can connect at once.
  listener_ = test::listen_at(socket_, 16);
  write_worker_json(agent_dir, session_id, socket_);
  // The thread starts last, after every member it uses is set.
  thread_ = std::thread([this] { serve(); });
}

ScriptedWorker::~ScriptedWorker() {
  // Writing 1 makes the eventfd readable, which wakes serve()'s poll.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
  // Each peer join waits for its handler to return. A handler blocked in read_line holds the
  // destructor until the app closes or 20 s pass.
  for (std::thread& peer : peers_) peer.join();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

void ScriptedWorker::serve() {
  for (;;) {
    pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // The stop descriptor is checked even when the listener is ready too, so a stop wins over a
    // pending connection. A poll error also ends serving.
    if (::poll(ready, 2, -1) <= 0 || (ready[1].revents & POLLIN)) return;
    util::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    int number = 0;
    {
      std::lock_guard lock(mutex_);
      // Connections are numbered from 0 in accept order. The lock lets connections() read the
      // count from the test's thread.
      number = connections_++;
    }
    // Handlers of different connections can run at the same time. The peer's descriptor is
    // released when `connection` leaves scope after the handler returns.
    peers_.emplace_back([this, number, fd = std::make_shared<util::UniqueFd>(std::move(peer))]() mutable {
      WorkerPeer connection(std::move(*fd), [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      });
      handler_(connection, number);
    });
  }
}

std::vector<std::string> ScriptedWorker::lines() const {
  // The copy is taken under the lock, so the test can read it while peer threads are still
  // appending.
  std::lock_guard lock(mutex_);
  return lines_;
}

int ScriptedWorker::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

}  // namespace zorvane::app::agent_sessions
