/*
 * Checks how the runtime records turn into and out of JSON: the spec a launcher hands a worker,
 * the worker.json metadata, commands, events and frames, and the spec read from a pipe. Each test
 * decodes text with json::decode, writes it back with to_compact or to_pretty, and compares the
 * exact bytes, so key order and default values are checked along with the contents. Malformed
 * inputs must throw json::DecodeError, and the expected error texts are matched by substring or by
 * prefix. The spec tests all build their input from spec_text, so each case differs from a valid
 * spec only by what it appends or replaces.
 */
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker_spec.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zorvane::agent_runtime {
namespace {

using test::expect_error;

// The launch command embedded in every spec below; its env is a list of name and value pairs, not
// an object.
const std::string kCommand = R"({"program":"claude","args":["-p"],"env":[["A","1"]],"cwd":"/w"})";

// extra goes after the command and before the closing brace, so a non-empty extra must start with
// a comma.
std::string spec_text(const std::string& extra) {
  return R"({"session_id":"s1","provider":"claude","agent_dir":"/a","workspace_dir":"/w","runtime_dir":"/a/runtime",)"
         R"("manifest_file":"/a/manifest.json","provider_home_dir":"/a/home","record_workspace":false,"command":)" +
         kCommand + extra + "}";
}

TEST(AgentRuntimeSpec, ReadsLenientlyAndWritesEveryKeyInOrder) {
  // The unknown key is skipped rather than refused; unset_env and owner are both absent from the
  // input and take empty defaults.
  const AgentRuntimeSpec spec = json::decode<AgentRuntimeSpec>(spec_text(R"(,"unknown":[1,2])"));
  EXPECT_TRUE(spec.unset_env.empty());
  EXPECT_FALSE(spec.owner);
  // Writing emits every field, defaults included, with unset_env and then owner after the command,
  // so the output is longer than the input.
  EXPECT_EQ(json::to_compact(spec), spec_text(R"(,"unset_env":[],"owner":null)"));

  const AgentRuntimeSpec owned = json::decode<AgentRuntimeSpec>(spec_text(R"(,"owner":{"pid":7})"));
  ASSERT_TRUE(owned.owner);
  // An owner given only a pid is written with start_ticks as null.
  EXPECT_EQ(json::to_compact(*owned.owner), R"({"pid":7,"start_ticks":null})");
  EXPECT_FALSE(json::decode<AgentRuntimeSpec>(spec_text(R"(,"owner":null)")).owner);
}

TEST(AgentRuntimeSpec, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string text;
    std::string names;
  };
  // Every required field except record_workspace, which has no default and must be present.
  const std::string without_record = R"({"session_id":"s1","provider":"claude","agent_dir":"/a","workspace_dir":"/w",)"
                                     R"("runtime_dir":"/r","manifest_file":"/m","provider_home_dir":"/h","command":)" +
                                     kCommand + "}";
  for (const Case& c : {
           // An explicit null for unset_env is refused, although leaving the key out is accepted.
           Case{spec_text(R"(,"unset_env":null)"), "invalid type: null"},
           Case{without_record, "missing field `record_workspace`"},
           Case{spec_text(R"(,"session_id":"again")"), "duplicate field `session_id`"},
           Case{spec_text("") + " x", "trailing characters"},
           Case{"\"text\"", "expected struct AgentRuntimeSpec"},
       }) {
    const std::string error = expect_error<json::DecodeError>([&] { json::decode<AgentRuntimeSpec>(c.text); });
    EXPECT_NE(error.find(c.names), std::string::npos) << c.text << " gave " << error;
  }
  // Turns record_workspace's false into the string "true", which has the right spelling but the
  // wrong JSON type.
  std::string quoted = spec_text("");
  quoted.replace(quoted.find("false"), 5, "\"true\"");
  EXPECT_NE(expect_error<json::DecodeError>([&] { json::decode<AgentRuntimeSpec>(quoted); }).find("expected a boolean"),
            std::string::npos);
}

TEST(WorkerMetadata, IsWrittenPrettyAndReadsItsRanges) {
  // Fields in order: protocol 2, pid 41, process group 41, no start ticks, session s1, provider
  // claude, and the socket path.
  const WorkerMetadata metadata{2, 41, 41, std::nullopt, "s1", "claude", "/run/zorvane/x.sock"};
  EXPECT_EQ(
      json::to_pretty(metadata),
      "{\n  \"protocol_version\": 2,\n  \"pid\": 41,\n  \"process_group\": 41,\n  \"process_start_ticks\": null,\n"
      "  \"session_id\": \"s1\",\n  \"provider\": \"claude\",\n  \"socket\": \"/run/zorvane/x.sock\"\n}");
  // The pretty form decodes back to an equal value, so writing and reading round-trip.
  EXPECT_EQ(json::decode<WorkerMetadata>(json::to_pretty(metadata)), metadata);

  const std::string base = R"("protocol_version":2,"session_id":"s","provider":"p","socket":"/s")";
  // A pid up to 4294967295 and a process group of -1 both decode; the range checks are left to the
  // code that acts on them.
  EXPECT_EQ(json::decode<WorkerMetadata>("{" + base + R"(,"pid":4294967295,"process_group":-1})").process_group, -1);
  // A negative pid, a group of 2147483648 (one past the int32 maximum), and the pretty text cut at
  // 40 characters must each fail.
  for (const std::string& bad :
       {"{" + base + R"(,"pid":-1,"process_group":1})", "{" + base + R"(,"pid":1,"process_group":2147483648})",
        json::to_pretty(metadata).substr(0, 40)}) {
    EXPECT_THROW(json::decode<WorkerMetadata>(bad), json::DecodeError) << bad;
  }
}

TEST(RuntimeCommand, ReadsTheTagAnywhereAndDropsUnknownKeys) {
  struct Case {
    std::string text;
    std::string written;
  };
  for (const Case& c : {
           // The tag may come after other keys and is still found; on writing it comes first, and
           // keys the variant does not know, such as x, are dropped.
           Case{R"({"text":"hi","message_id":"m1","type":"send_message","x":1})",
                R"({"type":"send_message","text":"hi","message_id":"m1"})"},
           Case{R"({"type":"interrupt","text":"ignored"})", R"({"type":"interrupt"})"},
           Case{R"({"type":"rewind","message_id":"m","mode":"conversation_and_files"})",
                R"({"type":"rewind","message_id":"m","mode":"conversation_and_files"})"},
           Case{R"({"allow":false,"type":"resolve_permission","permission_id":"p"})",
                R"({"type":"resolve_permission","permission_id":"p","allow":false})"},
           Case{R"({"type":"shutdown"})", R"({"type":"shutdown"})"},
       }) {
    EXPECT_EQ(json::to_compact(json::decode<RuntimeCommand>(c.text)), c.written) << c.text;
  }
  // Refused: send_message without message_id, a rewind mode in the wrong case or with an unknown
  // name, allow given as a string, a capitalised tag, no tag, and a bare string.
  for (const char* bad :
       {R"({"type":"send_message","text":"hi"})", R"({"type":"rewind","message_id":"m","mode":"Files"})",
        R"({"type":"rewind","message_id":"m","mode":"all"})",
        R"({"type":"resolve_permission","permission_id":"p","allow":"true"})", R"({"type":"Shutdown"})",
        R"({"text":"no tag"})", "\"shutdown\""}) {
    EXPECT_THROW(json::decode<RuntimeCommand>(bad), json::DecodeError) << bad;
  }
  EXPECT_EQ(json::to_compact(std::vector<RewindMode>{}), "[]");
}

TEST(WorkerEvent, KeepsItsPayloadBytesAndAFloatStamp) {
  // server_ms is written as a float (5 becomes 5.0), and a payload with spaces is compacted while
  // its key order a after b is kept.
  EXPECT_EQ(json::to_compact(json::decode<WorkerEvent>(
                R"({"payload":{"b":[1, 2.50],"a":"x y"},"type":"t","server_ms":5,"seq":3,"extra":true})")),
            R"({"seq":3,"server_ms":5.0,"type":"t","payload":{"b":[1,2.5],"a":"x y"}})");
  EXPECT_EQ(json::decode<WorkerEvent>(R"({"seq":1,"server_ms":1.25,"type":"t","payload":null})").payload.text, "null");
  // A payload already compact keeps its bytes, so 1.50 is not rewritten as 1.5.
  EXPECT_EQ(json::decode<WorkerEvent>(R"({"seq":1,"server_ms":1.25,"type":"t","payload":{"k":1.50}})").payload.text,
            R"({"k":1.50})")
      << "compact payloads pass as they are";
  for (const char* bad :
       {R"({"seq":1,"server_ms":1,"type":"t"})", R"({"seq":-1,"server_ms":1,"type":"t","payload":1})"}) {
    EXPECT_THROW(json::decode<WorkerEvent>(bad), json::DecodeError) << bad;
  }
}

TEST(WorkerFrame, WritesTheTagFirst) {
  EXPECT_EQ(json::to_compact(WorkerFrame(frame::Ready{"s1", "claude", 2})),
            R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})");
  EXPECT_EQ(json::to_compact(WorkerFrame(frame::Error{"gone"})), R"({"type":"error","message":"gone"})");
  // The artifact header keeps its fields in declaration order: media type, byte size, then hash.
  EXPECT_EQ(json::to_compact(WorkerArtifactHeader{"image/png", 3, "ab"}),
            R"({"media_type":"image/png","byte_size":3,"sha256":"ab"})");
}

// The spec as a launcher writes it: on a pipe, then closed.
std::string read_spec_from(const std::string& input, const std::string& session_id) {
  // The writer owns write_end, so the pipe's write side closes when the thread's lambda is
  // destroyed, and the reader then sees end of file after the input.
  auto [read_end, write_end] = util::make_pipe();
  std::thread writer([&input, fd = std::move(write_end)] { util::write_all(fd.get(), input); });
  writer.join();
  try {
    return read_worker_spec(read_end.get(), session_id).session_id;
  } catch (const util::Error& error) {
    return std::string("Error: ") + error.what();
  }
}

TEST(ReadWorkerSpec, FailsWithOneOfItsThreeTexts) {
  EXPECT_EQ(read_spec_from(spec_text(""), "s1"), "s1");
  // A well-formed spec for another session is refused by read_worker_spec's identity check.
  EXPECT_EQ(read_spec_from(spec_text(""), "s2"), "Error: worker session identity does not match its launch command");
  // Empty input reaches the decoder as EOF, and its text follows the invalid-specification prefix.
  EXPECT_EQ(read_spec_from("", "s1").rfind("Error: invalid worker specification: EOF while parsing", 0), 0u)
      << read_spec_from("", "s1");
  // A second JSON value after the spec counts as trailing characters, not as a second spec.
  EXPECT_EQ(read_spec_from(spec_text("") + "{}", "s1").rfind("Error: invalid worker specification: trailing", 0), 0u);
  // A read on descriptor -1 fails before any decoding, which gives the third kind of message.
  EXPECT_EQ(expect_error<util::Error>([] {
              read_worker_spec(-1, "s1");
            }).rfind("failed to read worker specification: Bad file descriptor", 0),
            0u);
}

}  // namespace
}  // namespace zorvane::agent_runtime
