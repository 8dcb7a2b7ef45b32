#pragma once

// The app's agent sessions: those the browser created whose start-up has not finished or failed
// (pending), and the live ones (registered), each with its worker's directory and run file.
//
// Thread safety: one mutex, a leaf: every verb takes it, makes its whole change and lets go
// without waiting for anything; session locks are never taken under it. What a verb removes is
// dropped after the lock is released. The same id may be pending and registered at once (an
// attach of a discovered worker while that session's own start-up runs).
//
// A start-up is known by its cancel flag: the verbs that take one act only while the pending
// entry holds that very object, so a start replaced under the same id leaves the new entry alone.

#include "agent_runtime/service/service.hpp"
#include "app/agent_sessions/records.hpp"
#include "app/agent_sessions/session.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::app::agent_sessions {

using CancelFlag = std::shared_ptr<agent_runtime::service::StartCancel>;

// One session's worker as the app knows it.
struct SessionTarget {
  AgentSessionInfo info;
  // Absolute and canonical.
  std::filesystem::path agent_dir;
  std::filesystem::path run_file;
};

struct PendingSession {
  AgentSessionInfo info;
  CancelFlag cancel;
};

struct RegisteredSession {
  std::shared_ptr<AgentSession> session;
  SessionTarget target;
  // Present when this app started the session.
  std::optional<agent_runtime::service::AgentRuntime> runtime;
};

// What a stop took out of the registry.
using TakenSession = std::variant<PendingSession, RegisteredSession>;

class AgentSessionRegistry {
 public:
  // Replaces any pending entry of that id.
  void insert_pending(const std::string& id, PendingSession pending);
  // Sets the detail while the entry holds `cancel`, the flag is not raised and it is "starting".
  void set_pending_detail(const std::string& id, const CancelFlag& cancel, std::string text);
  // While the pending entry holds `cancel` and the flag is not raised: moves the session to the
  // registered ones and answers true. Otherwise changes nothing and answers false.
  bool complete_pending(const std::string& id, const CancelFlag& cancel, RegisteredSession registered);
  // While the entry holds `cancel` and the flag is not raised: "failed" with `message`.
  void fail_pending(const std::string& id, const CancelFlag& cancel, std::string message);
  // Removes the pending entry when it holds `cancel`, raised or not.
  void remove_pending(const std::string& id, const CancelFlag& cancel);
  // Replaces any registered entry of that id.
  void insert_ready(const std::string& id, RegisteredSession registered);
  // Removes the registered entry when it holds this very session.
  std::optional<RegisteredSession> remove_if_session(const std::string& id, const AgentSession* session);
  // The registered session of that id; pending ones are never given.
  std::shared_ptr<AgentSession> get(const std::string& id) const;
  // A copy of the registered entry of that id.
  std::optional<RegisteredSession> get_entry(const std::string& id) const;
  // Takes the registered entry of that id, or else the pending one.
  std::optional<TakenSession> take(const std::string& id);

  struct Infos {
    std::vector<AgentSessionInfo> pending;
    std::vector<std::pair<AgentSessionInfo, std::shared_ptr<AgentSession>>> registered;
  };
  Infos infos() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PendingSession> pending_;        // guarded by mutex_
  std::map<std::string, RegisteredSession> registered_;  // guarded by mutex_
};

}  // namespace zorvane::app::agent_sessions
