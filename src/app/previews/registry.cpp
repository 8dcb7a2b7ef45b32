/*
 * Implements the session map's verbs, each under the one mutex. An open goes through track_open,
 * then complete_open or abandon_open. take_all sets closed_, empties both maps and hands every
 * owner to the caller.
 */
#include "app/previews/registry.hpp"

#include <utility>

namespace zorvane::app::previews {

bool SessionRegistry::track_open(const std::string& id, previews::PreviewOwner child) {
  std::lock_guard lock(mutex_);
  // After take_all, the caller learns at once that it must stop its own child.
  if (closed_) return false;
  // emplace keeps an existing entry for the same id; open_session passes a fresh UUID each time.
  opening_.emplace(id, std::move(child));
  return true;
}

bool SessionRegistry::complete_open(previews::PreviewSession session) {
  std::lock_guard lock(mutex_);
  // The tracking entry decides: if take_all already removed it, the session is not listed and its
  // child belongs to close_all.
  if (opening_.erase(session.id) == 0) return false;
  std::string id = session.id;
  sessions_.emplace(std::move(id), std::move(session));
  return true;
}

void SessionRegistry::abandon_open(const std::string& id) {
  std::lock_guard lock(mutex_);
  opening_.erase(id);
}

std::optional<previews::PreviewSession> SessionRegistry::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(id));
  if (found == sessions_.end()) return std::nullopt;
  // Moved out before erase, since erase destroys the element.
  previews::PreviewSession session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

std::optional<previews::PreviewSnapshot> SessionRegistry::snapshot(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(id));
  if (found == sessions_.end()) return std::nullopt;
  return found->second.snapshot();
}

std::optional<previews::PreviewSession> SessionRegistry::find_web(std::string_view project_root) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : sessions_) {
    const auto* web = std::get_if<previews::WebKind>(&session.kind);
    // Returns the first match in the map's unspecified order; the copy shares the owner pointer.
    if (web && web->project_root == project_root) return session;
  }
  return std::nullopt;
}

std::vector<previews::PreviewInfo> SessionRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<previews::PreviewInfo> infos;
  infos.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) infos.push_back(session.info());
  return infos;
}

std::vector<std::shared_ptr<previews::StartedWorld>> SessionRegistry::started_worlds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<previews::StartedWorld>> worlds;
  for (const auto& [id, session] : sessions_) {
    const auto* world = std::get_if<std::shared_ptr<previews::StartedWorld>>(&session.owner);
    if (world && *world) worlds.push_back(*world);
  }
  return worlds;
}

std::vector<std::pair<std::string, previews::PreviewOwner>> SessionRegistry::take_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::vector<std::pair<std::string, previews::PreviewOwner>> owners;
  // Listed entries come first, then tracked opens; owners are moved out, and both maps are cleared
  // afterwards.
  for (auto& [id, session] : sessions_) owners.emplace_back(id, std::move(session.owner));
  for (auto& [id, child] : opening_) owners.emplace_back(id, std::move(child));
  sessions_.clear();
  opening_.clear();
  return owners;
}

}  // namespace zorvane::app::previews
