#pragma once

#include "notify/event.hpp"

namespace zorvane::run_catalog {

// Whether a file-system event can change the index: folders appearing or going, renames, lost
// events, and changes to files named run.json. Everything else under a root wakes nothing.
bool relevant_event(const notify::Event& event);

}  // namespace zorvane::run_catalog
