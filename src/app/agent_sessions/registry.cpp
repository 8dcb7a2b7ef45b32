/*
 * Holds pending starts and registered sessions in two maps keyed by id, behind one mutex. Start-up
 * tasks address their pending entry by the cancel flag they started with, so after a take or
 * replacement their updates find nothing. Completion moves an entry from the pending map to the
 * registered one. Readers get copies or shared pointers, never references into the maps.
 */
#include "app/agent_sessions/registry.hpp"

namespace zorvane::app::agent_sessions {

namespace {

// The pending entry of `id` started with `cancel`, while the flag is not raised; null otherwise.
PendingSession* live_start(std::map<std::string, PendingSession>& pending, const std::string& id,
                           const CancelFlag& cancel) {
  const auto found = pending.find(id);
  // Flags are compared by pointer, so an entry for the same id made with another flag is left
  // alone.
  if (found == pending.end() || found->second.cancel != cancel || cancel->raised()) return nullptr;
  return &found->second;
}

}  // namespace

void AgentSessionRegistry::insert_pending(const std::string& id, PendingSession pending) {
  // Declared before the lock, so the displaced entry is destroyed after the mutex is released.
  std::optional<PendingSession> replaced;
  std::lock_guard lock(mutex_);
  // try_emplace leaves `pending` untouched when the id exists, so it can still be moved into the
  // old slot.
  auto [at, inserted] = pending_.try_emplace(id, std::move(pending));
  if (!inserted) {
    replaced = std::move(at->second);
    at->second = std::move(pending);
  }
}

void AgentSessionRegistry::set_pending_detail(const std::string& id, const CancelFlag& cancel, std::string text) {
  std::lock_guard lock(mutex_);
  PendingSession* entry = live_start(pending_, id, cancel);
  // A failed entry keeps its failure text; later progress does not overwrite it.
  if (entry && entry->info.lifecycle == SessionLifecycle::Starting) entry->info.detail = std::move(text);
}

bool AgentSessionRegistry::complete_pending(const std::string& id, const CancelFlag& cancel,
                                            RegisteredSession registered) {
  // Outside the block, so a replaced registration is destroyed after the lock is released.
  std::optional<RegisteredSession> replaced;
  {
    std::lock_guard lock(mutex_);
    // Fails when the entry was taken, replaced under another flag, or its flag raised; the caller
    // then undoes the start.
    if (!live_start(pending_, id, cancel)) return false;
    pending_.erase(id);
    auto [at, inserted] = registered_.try_emplace(id, std::move(registered));
    if (!inserted) {
      replaced = std::move(at->second);
      at->second = std::move(registered);
    }
  }
  return true;
}

void AgentSessionRegistry::fail_pending(const std::string& id, const CancelFlag& cancel, std::string message) {
  std::lock_guard lock(mutex_);
  if (PendingSession* entry = live_start(pending_, id, cancel)) {
    entry->info.lifecycle = SessionLifecycle::Failed;
    entry->info.detail = std::move(message);
  }
}

void AgentSessionRegistry::remove_pending(const std::string& id, const CancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  // Unlike the other pending updates this ignores whether the flag is raised, since it runs after
  // a cancellation.
  if (found != pending_.end() && found->second.cancel == cancel) pending_.erase(found);
}

void AgentSessionRegistry::insert_ready(const std::string& id, RegisteredSession registered) {
  std::optional<RegisteredSession> replaced;
  std::lock_guard lock(mutex_);
  auto [at, inserted] = registered_.try_emplace(id, std::move(registered));
  if (!inserted) {
    replaced = std::move(at->second);
    at->second = std::move(registered);
  }
}

std::optional<RegisteredSession> AgentSessionRegistry::remove_if_session(const std::string& id,
                                                                         const AgentSession* session) {
  std::lock_guard lock(mutex_);
  const auto found = registered_.find(id);
  // Compares session pointers, so a newer session registered under the same id stays in place.
  if (found == registered_.end() || found->second.session.get() != session) return std::nullopt;
  RegisteredSession removed = std::move(found->second);
  registered_.erase(found);
  return removed;
}

std::shared_ptr<AgentSession> AgentSessionRegistry::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = registered_.find(id);
  if (found == registered_.end()) return nullptr;
  return found->second.session;
}

std::optional<RegisteredSession> AgentSessionRegistry::get_entry(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = registered_.find(id);
  if (found == registered_.end()) return std::nullopt;
  return found->second;
}

std::optional<TakenSession> AgentSessionRegistry::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The registered map is searched first; a pending entry is taken only when no registration has
  // that id.
  if (const auto found = registered_.find(id); found != registered_.end()) {
    TakenSession taken(std::move(found->second));
    registered_.erase(found);
    return taken;
  }
  if (const auto found = pending_.find(id); found != pending_.end()) {
    TakenSession taken(std::move(found->second));
    pending_.erase(found);
    return taken;
  }
  return std::nullopt;
}

AgentSessionRegistry::Infos AgentSessionRegistry::infos() const {
  Infos infos;
  std::lock_guard lock(mutex_);
  // Pending infos come out in id order of the std::map; list_infos re-sorts them.
  for (const auto& [id, pending] : pending_) infos.pending.push_back(pending.info);
  for (const auto& [id, registered] : registered_) {
    infos.registered.emplace_back(registered.target.info, registered.session);
  }
  return infos;
}

}  // namespace zorvane::app::agent_sessions
