/*
 * Serialises a timeline as one compact JSON array.
 */
#include "replay/records.hpp"

namespace zorvane::replay {

std::string timeline_json(const std::vector<ReplayAgentMessage>& messages) { return json::to_compact(messages); }

}  // namespace zorvane::replay
