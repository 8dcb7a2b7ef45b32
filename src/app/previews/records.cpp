/*
 * Derives a session's entry path and builds its two detached forms; only info reads live world
 * state.
 */
#include "app/previews/records.hpp"

namespace zorvane::app::previews {

std::optional<std::string> entry_path_for(const PreviewKind& kind) {
  const auto* replay = std::get_if<ReplayKind>(&kind);
  if (replay && replay->recording && replay->recording->ends_with(".h5")) return std::string("replay/view");
  return std::nullopt;
}

PreviewSnapshot PreviewSession::snapshot() const {
  return PreviewSnapshot{id, spectator_token, entry_path, kind, port};
}

PreviewInfo PreviewSession::info() const {
  PreviewInfo info{.id = id,
                   .kind = kind,
                   .port = port,
                   .spectator_token = spectator_token,
                   .entry_path = entry_path,
                   .ready = ready};
  // Run id, run file and end come only from a world owner, and end() is read afresh on each call,
  // so a list shows a child that ended after opening.
  if (const auto* world = std::get_if<std::shared_ptr<StartedWorld>>(&owner); world && *world) {
    info.run_id = (*world)->run_id();
    info.run_file = (*world)->run_file().string();
    info.ended = (*world)->end();
  }
  return info;
}

}  // namespace zorvane::app::previews
