#include "run_catalog/event_filter.hpp"

#include <algorithm>

namespace zorvane::run_catalog {

namespace {

bool names_run_json(const notify::Event& event) {
  return std::any_of(event.paths.begin(), event.paths.end(),
                     [](const std::filesystem::path& path) { return path.filename() == "run.json"; });
}

}  // namespace

bool relevant_event(const notify::Event& event) {
  using notify::EventKind;
  switch (event.kind) {
    case EventKind::Created:
    case EventKind::Removed:
      return event.item == notify::ItemKind::Folder || names_run_json(event);
    case EventKind::Modified:
      return event.modify != notify::ModifyKind::None && names_run_json(event);
    case EventKind::Renamed:
      // Where a renamed folder went, or what it held, cannot be told from the event.
      return true;
    case EventKind::Rescan:
      // Events were lost; any of them could have mattered.
      return true;
  }
  return false;
}

}  // namespace zorvane::run_catalog
