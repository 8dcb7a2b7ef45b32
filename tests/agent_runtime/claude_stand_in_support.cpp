#include "claude_stand_in.hpp"
#include "test_support/json_lines.hpp"
#include "test_support/stand_in_programs.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

namespace zorvane::agent_runtime::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ClaudeStandIn::ClaudeStandIn() {
  fs::create_directories(config_dir());
  fs::create_directories(workspace());
  // An empty object is written at once, so a process spawned before any scenario() call still
  // finds a scenario file.
  scenario(nlohmann::json::object());
}

fs::path ClaudeStandIn::program() { return zorvane::test::StandInPrograms::source_dir() / "claude"; }

// Overwrites the whole file, so only the last scenario set applies to processes started after the
// call.
void ClaudeStandIn::scenario(const nlohmann::json& scenario) const {
  zorvane::test::write_file(temp_ / "scenario.json", scenario.dump());
}

// These paths are what tie a spawned process to this instance: it reads the scenario, appends to
// the call log and keeps transcripts under the config folder.
std::vector<std::pair<std::string, std::string>> ClaudeStandIn::env() const {
  return {{"STANDIN_LOG", (temp_ / "calls.jsonl").string()},
          {"STANDIN_CLAUDE_SCENARIO", (temp_ / "scenario.json").string()},
          {"CLAUDE_CONFIG_DIR", config_dir().string()}};
}

// Every process appends to the same calls.jsonl, so records are filtered by their "program" name:
// "claude", "claude-answer" or "claude-received".
std::vector<nlohmann::json> ClaudeStandIn::log(const std::string& program) const {
  std::vector<nlohmann::json> found;
  for (nlohmann::json& record : zorvane::test::read_json_lines(temp_ / "calls.jsonl")) {
    if (record["program"] == program) found.push_back(std::move(record));
  }
  return found;
}

std::vector<nlohmann::json> ClaudeStandIn::received(const std::string& type, const std::string& subtype) const {
  std::vector<nlohmann::json> found;
  for (nlohmann::json& record : log("claude-received")) {
    const nlohmann::json& line = record["line"];
    if (line.value("type", "") != type) continue;
    // An empty subtype matches any request; otherwise the line's request.subtype must equal it.
    if (!subtype.empty() && line["request"].value("subtype", "") != subtype) continue;
    found.push_back(line);
  }
  return found;
}

fs::path ClaudeStandIn::transcript(const std::string& session_id) const {
  const fs::path projects = config_dir() / "projects";
  if (fs::exists(projects)) {
    // Returns the first project folder holding the session's file, so the caller need not know how
    // the project name was derived.
    for (const auto& project : fs::directory_iterator(projects)) {
      const fs::path path = project.path() / (session_id + ".jsonl");
      if (fs::exists(path)) return path;
    }
  }
  // Falls back to a path under "none" when no project folder holds the session, so callers always
  // get a path.
  return projects / "none" / (session_id + ".jsonl");
}

std::vector<nlohmann::json> ClaudeStandIn::transcript_entries(const std::string& session_id) const {
  return zorvane::test::read_json_lines(transcript(session_id));
}

nlohmann::json ClaudeStandIn::image(const std::string& name, const std::string& bytes,
                                    const std::string& media_type) const {
  zorvane::test::write_file(temp_ / name, bytes);
  return {{"file", (temp_ / name).string()}, {"media_type", media_type}};
}

namespace {

std::string big_endian(std::uint32_t value, int bytes) {
  std::string out;
  // Most significant byte first. For example, big_endian(3, 4) gives bytes 00 00 00 03.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string little_endian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Bitwise CRC-32: starts from all ones and inverts at the end. Each bit step shifts right and XORs
// the polynomial only when the bit shifted out was 1, since 0 - (crc & 1) is all ones exactly
// then.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // Big-endian data length, then type and data, then the CRC of type and data only.
  return big_endian(static_cast<std::uint32_t>(data.size()), 4) + type + data + big_endian(crc32(type + data), 4);
}

}  // namespace

std::string png_image(std::uint32_t width, std::uint32_t height) {
  const std::string header = big_endian(width, 4) + big_endian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IEND", "");
}

std::string jpeg_image(std::uint16_t width, std::uint16_t height) {
  const std::string app0 = std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // The frame header stores height before width, each as two big-endian bytes.
  const std::string sof0 = std::string("\xff\xc0\x00\x11\x08", 5) + big_endian(height, 2) + big_endian(width, 2) +
                           std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return std::string("\xff\xd8", 2) + app0 + sof0 + std::string("\xff\xd9", 2);
}

std::string gif_image(std::uint16_t width, std::uint16_t height) {
  // Width and height follow the "GIF89a" signature as two little-endian bytes each.
  return "GIF89a" + little_endian(width, 2) + little_endian(height, 2) + std::string("\x00\x00\x00\x3b", 4);
}

std::string webp_image(std::uint32_t width, std::uint32_t height) {
  // Each dimension is stored minus one, in three little-endian bytes: webp_image(9, 8) writes 8
  // and 7. The RIFF size counts "WEBP" plus the 18-byte VP8X chunk, giving 22.
  const std::string vp8x =
      "VP8X" + little_endian(10, 4) + std::string(4, '\0') + little_endian(width - 1, 3) + little_endian(height - 1, 3);
  return "RIFF" + little_endian(static_cast<std::uint32_t>(4 + vp8x.size()), 4) + "WEBP" + vp8x;
}

namespace {

util::Command stand_in_command(const ClaudeStandIn& stand_in, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& extra_env) {
  util::Command command(ClaudeStandIn::program());
  command.args(args).current_dir(stand_in.workspace());
  for (const auto& [name, value] : stand_in.env()) command.env(name, value);
  for (const auto& [name, value] : extra_env) command.env(name, value);
  command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
  return command.kill_on_drop(util::KillOnDrop::Process);
}

}  // namespace

StandInPipe::StandInPipe(const ClaudeStandIn& stand_in, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& extra_env)
    : child_(stand_in_command(stand_in, args, extra_env).spawn()), out_(child_.stdout_pipe().get()) {}

void StandInPipe::send(const nlohmann::json& line) { send_text(line.dump()); }

void StandInPipe::send_text(const std::string& line) { util::write_all(child_.stdin_pipe().get(), line + "\n"); }

std::optional<std::string> StandInPipe::line(std::chrono::milliseconds timeout) {
  try {
    // Any IoError from read_line comes back as nullopt, the same as no line, so callers treat a
    // closed pipe like silence.
    return out_.read_line(std::chrono::steady_clock::now() + timeout, timeout);
  } catch (const util::IoError&) {
    return std::nullopt;
  }
}

// Returns every line read, the matching one last. If no line comes, it records a non-fatal failure
// and returns what it has. Each line is parsed as JSON, so a non-JSON line throws here.
std::vector<nlohmann::json> StandInPipe::until(const std::string& type) {
  std::vector<nlohmann::json> lines;
  for (;;) {
    const std::optional<std::string> text = line();
    if (!text) {
      ADD_FAILURE() << "no \"" << type << "\" line";
      return lines;
    }
    lines.push_back(nlohmann::json::parse(*text));
    if (lines.back().is_object() && lines.back().value("type", "") == type) return lines;
  }
}

util::Output StandInPipe::finish() {
  // Releases the stdin pipe before waiting, so the child reading its input sees the input end
  // rather than running until the 10-second limit.
  child_.stdin_pipe().reset();
  return child_.wait_with_output_within(10s);
}

std::vector<std::string> stream_json_args(const std::string& session_flag, const std::string& session_id) {
  // The session flag and id come first; the logged argv is compared against this same list.
  return {session_flag,
          session_id,
          "--output-format",
          "stream-json",
          "--verbose",
          "--input-format",
          "stream-json",
          "--include-partial-messages",
          "--permission-prompt-tool",
          "stdio"};
}

}  // namespace zorvane::agent_runtime::test
