// A session worker's socket as the client reads it: the input is what the worker sends, arriving
// in small pieces. Frame by frame (next_frame) and in bursts of lines (next_lines, as the app's
// link reads) give the same frames in the same order and fail at the same place; every frame read,
// written again, reads back as the same frame; the lines read are the input's own bytes.

#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/client.hpp"
#include "json/codec.hpp"
#include "test_support/fuzz_round_trip.hpp"
#include "util/error.hpp"
#include "worker_fuzz_peer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = zorvane::json;
using namespace zorvane::agent_runtime;

struct Outcome {
  std::vector<WorkerFrame> frames;
  bool failed = false;
  // The bytes of the lines read, for the bursts.
  std::string lines;
};

zorvane::async::Task<void> frame_by_frame(worker::WorkerClient& client, Outcome& out) {
  try {
    while (std::optional<WorkerFrame> frame = co_await client.next_frame()) out.frames.push_back(*frame);
  } catch (const zorvane::util::Error&) {
    out.failed = true;
  }
}

zorvane::async::Task<void> in_bursts(worker::WorkerClient& client, Outcome& out) {
  try {
    while (std::optional<std::string> lines = co_await client.next_lines()) {
      if (lines->empty() || lines->back() != '\n') std::abort();
      out.lines += *lines;
      for (std::string_view rest = *lines; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::optional<WorkerFrame> frame = zorvane::test::fuzz_round_trip<WorkerFrame, json::DecodeError>(
            rest.substr(0, end), [](std::string_view text) { return json::decode<WorkerFrame>(text); });
        if (!frame) {
          out.failed = true;
          co_return;
        }
        out.frames.push_back(*frame);
        rest.remove_prefix(end + 1);
      }
    }
  } catch (const zorvane::util::IoError&) {
    out.failed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sent(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + size % 13;
  Outcome plain;
  worker::test::read_from_peer(sent, piece, false,
                               [&](worker::WorkerClient& client) { return frame_by_frame(client, plain); });
  Outcome bursts;
  worker::test::read_from_peer(sent, piece + 7, false,
                               [&](worker::WorkerClient& client) { return in_bursts(client, bursts); });
  if (plain.failed != bursts.failed || !(plain.frames == bursts.frames)) std::abort();
  if (sent.compare(0, bursts.lines.size(), bursts.lines) != 0) std::abort();
  // A clean end read every byte.
  if (!bursts.failed && bursts.lines != sent) std::abort();
  return 0;
}
