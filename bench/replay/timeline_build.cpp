// Building a timeline from a 100,000-line transcript of each dialect (tool calls and results,
// tick anchors, some images), against only reading and parsing the same lines with the same JSON
// reader. The goal: building costs at most twice the parse. Prints both times and the ratio of
// one run; ZORVANE_BENCH_LINES sets the line count, ZORVANE_BENCH_DIALECT picks one dialect.

#include "replay/json_value.hpp"
#include "replay/line_reader.hpp"
#include "replay/timeline.hpp"
#include "util/base64.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace zorvane::replay;
namespace fs = std::filesystem;

// Reads ZORVANE_BENCH_LINES with atol; when unset the count is 100000, and text that is not a
// number parses as 0, giving empty transcripts.
std::size_t line_count() {
  const char* lines = std::getenv("ZORVANE_BENCH_LINES");
  return lines ? static_cast<std::size_t>(std::atol(lines)) : 100000;
}

// The base64 payload is encoded once and cached; 29 + 3000 = 3029 bytes become 1010 groups of
// four, 4040 characters, so each image line is several times longer than an ordinary one.
std::string image_json() {
  static const std::string data = zorvane::util::base64_encode(
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x40\0\0\0\x30\x08\x02\0\0\0", 29) + std::string(3000, 'p'));
  return R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + data + R"("}})";
}

// Every tenth index the output is instead a small JSON object whose quotes are escaped so it stays
// a JSON string once spliced into a line; e.g. i = 10 gives a tick of 30.
std::string tool_output(std::size_t i) {
  std::string out = "step " + std::to_string(i) + " finished; output follows with some detail about the world";
  if (i % 10 == 0) out = R"({\"tick\": )" + std::to_string(i * 3) + R"(, \"state\": \"running\"})";
  return out;
}

std::string claude_line(std::size_t i) {
  const std::string ts = "\"timestamp\":\"2026-01-01T00:" + std::to_string(10 + i / 60000 % 50) + ":" +
                         std::to_string(10 + i / 1000 % 50) + "." + std::to_string(100 + i % 900) + "Z\"";
  const std::string call = "c" + std::to_string(i / 2);
  if (i % 2 == 0) {
    return R"({"type":"assistant","uuid":"a)" + std::to_string(i) + R"(",)" + ts +
           R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Let me check the state of the world now."},{"type":"tool_use","id":")" +
           call + R"(","name":"Bash","input":{"command":"curl -s localhost:8080/state\nmore","timeout":30}}]}})";
  }
  std::string content = R"("content":")" + tool_output(i) + R"(")";
  // Only odd lines reach here, so the image variant appears at i = 1, 203, 405, ..., where i % 101
  // == 1 and i is odd.
  if (i % 101 == 1) content = R"("content":[{"type":"text","text":"shot"},)" + image_json() + "]";
  return R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(",)" + ts +
         R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + call + R"(",)" + content +
         "}]}}";
}

// A three-line cycle: a function call, its output under the same id i / 3 (i = 9 and 10 both use
// "c3"), then an agent message; times advance 37 ms per line.
std::string codex_line(std::size_t i) {
  const std::string time = R"("message":{"timestamp":)" + std::to_string(1767225600000 + i * 37) + "}";
  const std::string call = "c" + std::to_string(i / 3);
  switch (i % 3) {
    case 0:
      return R"({"type":"response_item",)" + time + R"(,"payload":{"type":"function_call","call_id":")" + call +
             R"(","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls -la\"],\"workdir\":\"/w\"}"}})";
    case 1:
      // The image variant needs both i % 3 == 1 and i % 101 == 1, e.g. i = 1 and 304, and replaces
      // the plain function_call_output for that call.
      if (i % 101 == 1) {
        return R"({"type":"response_item",)" + time +
               R"(,"payload":{"type":"message","role":"user","content":[{"type":"tool_result","tool_use_id":")" + call +
               R"(","content":[{"type":"input_text","text":"shot"},)" + image_json() + "]}]}}";
      }
      return R"({"type":"response_item",)" + time + R"(,"payload":{"type":"function_call_output","call_id":")" + call +
             R"(","output":")" + tool_output(i) + R"("}})";
    default:
      return R"({"type":"event_msg",)" + time +
             R"(,"payload":{"type":"agent_message","message":"I looked at the output and will continue with the next step."}})";
  }
}

std::string kimi_line(std::size_t i) {
  if (i == 0) return R"({"protocol_version":"1","type":"metadata"})";
  const std::string time = R"("time":)" + std::to_string(1767225600000 + i * 37);
  const std::string call = "c" + std::to_string(i / 3);
  switch (i % 3) {
    case 0:
      return R"({"type":"context.append_loop_event",)" + time + R"(,"event":{"type":"tool.call","id":"e)" +
             std::to_string(i) + R"(","toolCallId":")" + call + R"(","name":"shell","args":{"command":"ls -la"}}})";
    case 1:
      if (i % 101 == 1) {
        return R"({"type":"context.append_message",)" + time +
               R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + call +
               R"(","content":[{"type":"text","text":"shot"},)" + image_json() + "]}]}}";
      }
      return R"({"type":"context.append_loop_event",)" + time + R"(,"event":{"type":"tool.result","toolCallId":")" +
             call + R"(","result":{"output":")" + tool_output(i) + R"(","isError":false}}})";
    default:
      return R"({"type":"context.append_loop_event",)" + time +
             R"(,"event":{"type":"content.part","part":{"type":"text","text":"Continuing with the next step of the plan."}}})";
  }
}

// Keeps the fastest of five timed runs to damp noise; the 1e300 start means the first round always
// replaces it.
double best_ms(const std::function<void()>& run) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  // The process id in the folder name keeps concurrent runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("zorvane-bench-replay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t lines = line_count();
  const std::pair<const char*, std::string (*)(std::size_t)> dialects[] = {
      {"claude", claude_line}, {"codex", codex_line}, {"kimi", kimi_line}};
  const char* only = std::getenv("ZORVANE_BENCH_DIALECT");
  for (const auto& [name, make_line] : dialects) {
    // Matching is exact, so an unknown ZORVANE_BENCH_DIALECT skips every dialect and prints
    // nothing.
    if (only && std::string(only) != name) continue;
    const fs::path path = dir / (std::string(name) + ".jsonl");
    {
      std::ofstream out(path);
      for (std::size_t i = 0; i < lines; ++i) out << make_line(i) << '\n';
    }
    std::size_t messages = 0;
    // The message count is stored so the built timeline is used and appears in the report.
    const double build = best_ms([&] { messages = load_agent_timeline(path, 30, 0).messages.size(); });
    std::size_t parsed = 0;
    // The baseline reads the same file line by line with the same JSON reader, counting lines that
    // parse, so the printed ratio isolates the cost of building beyond parsing.
    const double parse = best_ms([&] {
      parsed = 0;
      FileLineReader reader(path);
      std::string line;
      while (reader.next(line)) parsed += try_parse_json_line(line).has_value();
    });
    // A ratio of 2.00 or below meets the goal stated at the top of the file.
    std::printf("%-7s %zu lines (%ju bytes), %zu messages: build %.1f ms, read+parse %.1f ms, ratio %.2f\n", name,
                parsed, static_cast<std::uintmax_t>(fs::file_size(path)), messages, build, parse, build / parse);
  }
  fs::remove_all(dir);
  return 0;
}
