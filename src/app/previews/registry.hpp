#pragma once

// The session map: every open world, replay, recording and web-preview session by id, and the
// opens still under way, whose children exist before their entries do. One lock; every verb
// takes it, makes its whole change and lets go without suspending or touching a process: the
// caller starts children before inserting them and stops them after taking them out.

#include "app/previews/records.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvane::app::previews {

class SessionRegistry {
 public:
  // Tracks the started child of an open under way, so close_all stops it; it is never listed.
  // False once close_all has run: the caller stops the child itself.
  bool track_open(const std::string& id, previews::PreviewOwner child);
  // Lists the finished open's entry in place of its tracked child. False when close_all took
  // the child meanwhile (it stops it): nothing is listed.
  bool complete_open(previews::PreviewSession session);
  // Forgets an open that failed; its child is the caller's to stop.
  void abandon_open(const std::string& id);

  // Takes the entry out; nothing when there is none.
  std::optional<previews::PreviewSession> remove(std::string_view id);
  std::optional<previews::PreviewSnapshot> snapshot(std::string_view id) const;
  // A copy of the listed web preview of the project at `project_root`, owner included; nothing
  // when there is none.
  std::optional<previews::PreviewSession> find_web(std::string_view project_root) const;
  // Every entry's JSON form, in the map's order.
  std::vector<previews::PreviewInfo> list() const;
  // The started world of every listed entry that has one (not the opens under way).
  std::vector<std::shared_ptr<previews::StartedWorld>> started_worlds() const;
  // Takes every entry and every tracked child out, by id, and refuses opens from now on.
  std::vector<std::pair<std::string, previews::PreviewOwner>> take_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, previews::PreviewSession> sessions_;  // guarded
  std::unordered_map<std::string, previews::PreviewOwner> opening_;     // guarded
  bool closed_ = false;                                                 // guarded
};

}  // namespace zorvane::app::previews
