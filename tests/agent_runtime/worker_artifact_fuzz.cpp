// An artifact as the client reads it: the input is the worker's whole answer to one read_artifact
// request, after which the worker closes the connection. The client either refuses it with one of
// our errors, or returns an artifact whose header is the answer's first line (read back the same
// once written again) and whose bytes are exactly the rest of the answer, within the limit and
// matching the header's SHA-256. The request the client wrote is the one line asking for it.

#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/client.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "worker_fuzz_peer.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace json = zorvane::json;
using namespace zorvane::agent_runtime;

constexpr std::uint64_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::optional<worker::WorkerArtifact> artifact;
  const std::string heard = worker::test::read_from_peer(
      answer, 1 + size % 17, true, [&](worker::WorkerClient& client) -> zorvane::async::Task<void> {
        try {
          artifact.emplace(co_await client.read_artifact("a1", kLimit));
        } catch (const zorvane::util::Error& error) {
          if (std::string(error.what()).empty()) std::abort();
        }
      });
  if (heard != R"({"type":"read_artifact","artifact_id":"a1"})"
               "\n") {
    std::abort();
  }
  if (!artifact) return 0;

  const WorkerArtifactHeader& header = artifact->header;
  const std::size_t end = answer.find('\n');
  if (end == std::string::npos) std::abort();
  if (!(json::decode_value<WorkerArtifactHeader>(nlohmann::json::parse(answer.substr(0, end))) == header)) {
    std::abort();
  }
  if (!(json::decode<WorkerArtifactHeader>(json::to_compact(header)) == header)) std::abort();
  if (answer.substr(end + 1) != artifact->bytes) std::abort();
  if (header.byte_size == 0 || header.byte_size > kLimit || artifact->bytes.size() != header.byte_size) std::abort();
  if (zorvane::util::sha256_hex(artifact->bytes) != header.sha256) std::abort();
  return 0;
}
