#pragma once

// The Claude stand-in in stream-JSON mode (tests/provider/stand_ins/claude, claude_stream.py): a
// private folder for it (configuration folder, scenario, call log), what it wrote there, small
// images to hand it, and the stand-in started on bare pipes.

#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::agent_runtime::test {

class ClaudeStandIn {
 public:
  ClaudeStandIn();

  static std::filesystem::path program();
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path config_dir() const { return temp_ / "claude-config"; }
  std::filesystem::path workspace() const { return temp_ / "workspace"; }

  // Writes the scenario the stand-in follows.
  void scenario(const nlohmann::json& scenario) const;
  // STANDIN_LOG, STANDIN_CLAUDE_SCENARIO and CLAUDE_CONFIG_DIR.
  std::vector<std::pair<std::string, std::string>> env() const;
  // The call log's records of one kind: "claude" (argv, env), "claude-received" (each line read),
  // "claude-answer" (the answer to each request it made).
  std::vector<nlohmann::json> log(const std::string& program) const;
  // The lines it read whose "type" is `type` (control requests also by their subtype).
  std::vector<nlohmann::json> received(const std::string& type, const std::string& subtype = "") const;

  // A session's transcript, in whichever project folder it is; its entries.
  std::filesystem::path transcript(const std::string& session_id) const;
  std::vector<nlohmann::json> transcript_entries(const std::string& session_id) const;

  // Writes the bytes into the folder and gives the image as a tool_result step names it.
  nlohmann::json image(const std::string& name, const std::string& bytes, const std::string& media_type) const;

 private:
  zorvane::test::TempDir temp_;
};

// Small images whose headers give these pixel sizes (WebP in its extended form).
std::string png_image(std::uint32_t width, std::uint32_t height);
std::string jpeg_image(std::uint16_t width, std::uint16_t height);
std::string gif_image(std::uint16_t width, std::uint16_t height);
std::string webp_image(std::uint32_t width, std::uint32_t height);

// The stand-in started on pipes in the stand-in's workspace, as the runtime would start it.
class StandInPipe {
 public:
  StandInPipe(const ClaudeStandIn& stand_in, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& extra_env = {});

  void send(const nlohmann::json& line);
  void send_text(const std::string& line);
  // The next line of its output; nothing at the end or after the time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The lines up to and including the first whose "type" is `type`; fails the test when the output
  // ends or stalls first.
  std::vector<nlohmann::json> until(const std::string& type);
  // Closes its input and waits for the end (at most 10 s); its standard error.
  util::Output finish();
  util::Child& child() { return child_; }

 private:
  util::Child child_;
  util::TimedLineReader out_;
};

// The stream-JSON command-line words that put Claude into the mode the runtime speaks.
std::vector<std::string> stream_json_args(const std::string& session_flag, const std::string& session_id);

}  // namespace zorvane::agent_runtime::test
