#pragma once

// The records of the app's child-server sessions (worlds, replays, recordings and web previews):
// the registry's entry, its detached copy and its JSON form.

#include "app/previews/managed_child.hpp"
#include "app/previews/started_world.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zorvane::app::previews {

struct ReplayKind {
  // Empty for a standalone recording.
  std::string source_run_file;
  std::optional<std::string> recording;
  bool operator==(const ReplayKind&) const = default;
  ZORVANE_RECORD(ReplayKind, ZORVANE_FIELD(source_run_file).omit_default(), ZORVANE_FIELD(recording))
};

struct WorldKind {
  std::string world_dir;
  std::string name;
  bool operator==(const WorldKind&) const = default;
  ZORVANE_RECORD(WorldKind, ZORVANE_FIELD(world_dir), ZORVANE_FIELD(name))
};

// A web preview; `tool` names the dev server that serves it.
struct WebKind {
  std::string project_root;
  std::string entry_file;
  std::string tool;
  bool operator==(const WebKind&) const = default;
  ZORVANE_RECORD(WebKind, ZORVANE_FIELD(project_root), ZORVANE_FIELD(entry_file), ZORVANE_FIELD(tool))
};

// {"kind": "replay" | "world" | "web", then the kind's own keys}.
struct PreviewKind : std::variant<ReplayKind, WorldKind, WebKind> {
  using variant::variant;
  ZORVANE_NAMED_UNION(PreviewKind, ::zorvane::json::internal("kind"), "replay", "world", "web")
};

// What closing a session must stop: a started world (worlds, replays, recordings) or a web
// preview's dev server.
using PreviewOwner = std::variant<std::shared_ptr<StartedWorld>, std::shared_ptr<ManagedChild>>;

// An entry's copy without its owner, for the pages and the forwarding routes.
struct PreviewSnapshot {
  std::string id;
  std::optional<std::string> spectator_token;
  std::optional<std::string> entry_path;
  PreviewKind kind;
  std::uint16_t port = 0;
};

// The JSON form of an entry: the open routes' answer and the list's element.
struct PreviewInfo {
  std::string id;
  PreviewKind kind;
  std::optional<std::string> run_id;
  std::optional<std::string> run_file;
  std::uint16_t port = 0;
  std::optional<std::string> spectator_token;
  std::optional<std::string> entry_path;
  bool ready = false;
  // Set once the child ended by itself (the session stays listed until it is closed).
  std::optional<WorldEnd> ended;
  bool operator==(const PreviewInfo&) const = default;
  ZORVANE_RECORD(PreviewInfo, ZORVANE_FIELD(id), ZORVANE_FIELD(kind).flatten(), ZORVANE_FIELD(run_id),
                 ZORVANE_FIELD(run_file), ZORVANE_FIELD(port), ZORVANE_FIELD(spectator_token),
                 ZORVANE_FIELD(entry_path), ZORVANE_FIELD(ready), ZORVANE_FIELD(ended))
};

// One entry of the session map.
struct PreviewSession {
  std::string id;
  std::optional<std::string> spectator_token;
  std::optional<std::string> entry_path;
  PreviewOwner owner;
  PreviewKind kind;
  std::uint16_t port = 0;
  // The readiness wait's outcome at opening; never looked at again (an end shows as `ended`).
  bool ready = false;

  PreviewSnapshot snapshot() const;
  PreviewInfo info() const;
};

// "replay/view" for a replay whose recording text ends with ".h5" (exact case); else nothing.
std::optional<std::string> entry_path_for(const PreviewKind& kind);

}  // namespace zorvane::app::previews
