// Transcripts of the three dialects: the input (after two bytes that pick the tick rate and the
// first tick) is a transcript file, loaded as each dialect with and without an anchor from outside,
// and each of its lines is read by every dialect's parser. Nothing crashes; a timeline comes out
// ordered by tick, every tick finite, and written as JSON that reads back with one element per
// message; a failure is one of the two texts the loader names.

#include "replay/records.hpp"
#include "replay/timeline.hpp"
#include "replay/transcript_parser.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvane::replay;

const fs::path& transcript_file() {
  static const fs::path file = [] {
    std::string dir = (fs::temp_directory_path() / "zorvane-transcript-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return fs::path(dir) / "transcript.jsonl";
  }();
  return file;
}

void check_timeline(const TimelineResult& result) {
  if (!result) {
    if (!result.error.starts_with("open failed: ") && !result.error.starts_with("read failed: ")) std::abort();
    return;
  }
  for (std::size_t i = 0; i < result.messages.size(); ++i) {
    if (!std::isfinite(result.messages[i].tick)) std::abort();
    if (i > 0 && result.messages[i - 1].tick > result.messages[i].tick) std::abort();
  }
  const nlohmann::json written = nlohmann::json::parse(timeline_json(result.messages), nullptr, false);
  if (!written.is_array() || written.size() != result.messages.size()) std::abort();
}

void check_line(std::string_view line) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return;
  const TranscriptLineParser* parsers[] = {&claude_parser(), &codex_parser(), &kimi_parser()};
  for (const TranscriptLineParser* parser : parsers) {
    const std::int64_t at = parser->parse_timestamp_ms(value).value_or(0);
    parser->parse_message(value, at, 1);
    parser->extract_tick_anchor(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t ticks_per_second = 1 + data[0];
  const std::uint64_t first_tick = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  {
    std::ofstream out(transcript_file(), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) std::abort();
  }
  check_timeline(load_agent_timeline(transcript_file(), ticks_per_second, first_tick));
  const TranscriptLineParser* parsers[] = {&claude_parser(), &codex_parser(), &kimi_parser()};
  const std::vector<ExternalAnchor> anchors = {{1000, first_tick + 10}};
  for (const TranscriptLineParser* parser : parsers) {
    check_timeline(
        load_agent_timeline_with_external_anchors(transcript_file(), ticks_per_second, first_tick, anchors, *parser));
  }
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    check_line(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
