#pragma once

// Agents' transcripts as timelines for the browser, with a URL on every image a tool returned,
// and those images: by run and agent (the transcripts the run lists, each read only when the run
// rule admits it) or by a path under the app root. Each file is opened once, beneath its folder,
// and the descriptor checked is the one read. Blocking; failures throw util::Error with the text
// a client sees.

#include "json/record.hpp"
#include "replay/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::runs {

struct TranscriptResponse {
  std::string agent;
  std::vector<replay::ReplayAgentMessage> messages;
  ZORVANE_RECORD(TranscriptResponse, ZORVANE_FIELD(agent), ZORVANE_FIELD(messages))
};

// An image a tool returned, as its transcript declares it.
struct TranscriptImageBytes {
  std::string media_type;
  std::string bytes;
};

// The timeline of the agent whose id or name is `agent` (the first listed), from every transcript
// the run lists for it, merged by time (stable: ties keep the listing's order), on the ticks of the
// run's first recording with a tick summary (30 a second from 0 without one). A transcript the run
// rule refuses (outside the run, private) or that is missing is skipped. Throws the run's load
// texts, "agent '{}' not found in run", the timeline reader's texts.
TranscriptResponse load_transcript(const std::string& run_file, const std::string& agent);

// The image at `line` and `index` of a ".jsonl" file of the run. Throws the run's load texts, the
// run rule's texts, "transcript image path must point to a .jsonl file", and those of read_image_at.
TranscriptImageBytes load_run_transcript_image(const std::string& run_file, const std::string& path, std::uint64_t line,
                                               std::uint64_t index, const std::optional<std::string>& sha256);

// The timeline of a ".jsonl" transcript under the app root, named after the folder two above it
// (else its stem, else "agent"). Throws the root file texts, "agent session path must point to a
// .jsonl file", the timeline reader's texts.
TranscriptResponse load_agent_session(const std::filesystem::path& root, const std::string& path,
                                      std::uint32_t tick_rate, std::uint64_t first_tick);

// Throws the root file texts, "agent session image path must point to a .jsonl file", and those
// of read_image_at.
TranscriptImageBytes load_agent_session_image(const std::filesystem::path& root, const std::string& path,
                                              std::uint64_t line, std::uint64_t index,
                                              const std::optional<std::string>& sha256);

// The agent name of a transcript at its canonical path.
std::string infer_agent_session_name(const std::filesystem::path& path);

}  // namespace zorvane::app::runs
