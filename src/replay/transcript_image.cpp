/*
 * Fetches image bytes that a timeline locates by line and index. The transcript is read up to the
 * given line, counted from 1 the way the timeline builder counts. That line is parsed as JSON, and
 * the first array whose element at the index is an image is found. The base64 data of that
 * element's source is then decoded. Failures come back as error text in a TranscriptImage, not as
 * exceptions. is_supported_agent_transcript reads at most kProbeBytes and accepts the file as soon
 * as any dialect parser makes a message of a line.
 */
#include "replay/transcript_image.hpp"

#include "json/error.hpp"
#include "replay/content_blocks.hpp"
#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "replay/transcript_parser.hpp"
#include "utf8/utf8.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <fmt/format.h>

namespace zorvane::replay {

namespace {

TranscriptImage failure(std::string text) {
  TranscriptImage out;
  out.error = std::move(text);
  return out;
}

}  // namespace

// A depth-first pre-order search that tests the value itself first and then its children in
// iteration order; for the default nlohmann::json, object members iterate in key order. For
// {"content":[text, image]} with index 1, the content array matches.
const nlohmann::json* transcript_image_value_at_index(const nlohmann::json& value, std::uint64_t index) {
  // An explicit stack: the value may be as deep as the reader allows.
  std::vector<const nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    const nlohmann::json* current = stack.back();
    stack.pop_back();
    if (current->is_array()) {
      // An array whose element at the index is not an image is still searched below.
      if (index < current->size() && is_image_element((*current)[index])) {
        return &(*current)[index];
      }
    }
    if (current->is_array() || current->is_object()) {
      // Pushed in reverse so that the first child is searched first.
      std::vector<const nlohmann::json*> children;
      children.reserve(current->size());
      for (const nlohmann::json& child : *current) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
  return nullptr;
}

TranscriptImage transcript_image_bytes_at_index(const nlohmann::json& value, std::uint64_t index) {
  const nlohmann::json* element = transcript_image_value_at_index(value, index);
  if (!element) return failure("image not found");
  const nlohmann::json* source = member(*element, "source");
  if (!source) return failure("image source is missing");
  TranscriptImage out;
  // A missing media_type becomes application/octet-stream. A missing source or data, or bad
  // base64, gives error text instead.
  out.media_type = text_member_or(*source, "media_type", "application/octet-stream");
  const std::string* data = text_member(*source, "data");
  if (!data) return failure("image base64 data is missing");
  util::Base64Decoded decoded = util::base64_decode_explained(*data);
  if (!decoded) return failure("invalid image base64: " + decoded.error);
  out.bytes = std::move(decoded.bytes);
  return out;
}

namespace {

TranscriptImage image_from_lines(FileLineReader& reader, std::uint64_t line, std::uint64_t index) {
  std::string text;
  std::uint64_t number = 0;
  try {
    while (reader.next(text)) {
      // Every line counts, blank ones included, so numbers match those of timeline_of. Lines
      // before the target are neither checked nor parsed.
      if (++number < line) continue;
      if (!utf8::is_valid(text)) return failure(std::string("read failed: ") + kInvalidUtf8Text);
      nlohmann::json value;
      try {
        // Here a malformed line is an error, not a line to skip.
        value = parse_json_line(util::trim_unicode(text));
      } catch (const json::DecodeError& e) {
        return failure(std::string("invalid jsonl line: ") + e.what());
      }
      TranscriptImage image = transcript_image_bytes_at_index(value, index);
      if (!image) return failure(fmt::format("image index {} at line {}: {}", index, line, image.error));
      return image;
    }
  } catch (const util::IoError& e) {
    return failure(std::string("read failed: ") + e.what());
  }
  // The file ended before the requested line.
  return failure(fmt::format("line {} not found", line));
}

}  // namespace

TranscriptImage load_transcript_image(const std::filesystem::path& path, std::uint64_t line, std::uint64_t index) {
  // Lines count from 1, so 0 is rejected before the file is opened.
  if (line == 0) return failure("line must be >= 1");
  std::optional<FileLineReader> reader;
  try {
    reader.emplace(path);
  } catch (const util::IoError& e) {
    return failure(std::string("open failed: ") + e.what());
  }
  return image_from_lines(*reader, line, index);
}

TranscriptImage load_transcript_image(util::UniqueFd fd, std::uint64_t line, std::uint64_t index) {
  if (line == 0) return failure("line must be >= 1");
  // The descriptor is read from its current offset, with no rewind, unlike load_agent_timeline.
  FileLineReader reader(std::move(fd));
  return image_from_lines(reader, line, index);
}

bool is_supported_agent_transcript(const std::filesystem::path& path) {
  // Dialects are tried in this order on each line, and the first message from any of them settles
  // the answer.
  const TranscriptLineParser* dialects[] = {&claude_parser(), &codex_parser(), &kimi_parser()};
  try {
    FileLineReader reader(path, kProbeBytes);
    std::string text;
    std::uint64_t number = 0;
    while (reader.next(text)) {
      ++number;
      // A single line of invalid UTF-8 within the probed bytes rejects the file.
      if (!utf8::is_valid(text)) return false;
      const std::optional<nlohmann::json> value = try_parse_json_line(util::trim_unicode(text));
      if (!value) continue;
      for (const TranscriptLineParser* parser : dialects) {
        const std::optional<std::int64_t> t = parser->parse_timestamp_ms(*value);
        if (t && parser->parse_message(*value, *t, number)) return true;
      }
    }
  } catch (const util::IoError&) {
    // Unopenable or unreadable: no transcript.
  }
  return false;
}

}  // namespace zorvane::replay
