/*
 * Pins the run record's JSON codec: decode_run reads a document into a ZorvaneRun, encode_compact
 * and append_compact write it on one line, and encode_file_form writes it indented. Both written
 * forms put keys in one fixed order, leave out absent and empty values, and decode back to an
 * equal record. A refused document must raise json::DecodeError with a message that names a
 * position.
 */
#include "run/record.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::run {
namespace {

// Returns the message of the json::DecodeError that decode_run is expected to throw for text.
std::string decode_error(std::string_view text) {
  return zorvane::test::expect_error<json::DecodeError>([&] { decode_run(text); });
}

// What a document reads as, written back in the compact form.
std::string round_trip(std::string_view text) { return encode_compact(decode_run(text)); }

TEST(RunRecord, FreshRecordForms) {
  const ZorvaneRun fresh;
  EXPECT_EQ(encode_compact(fresh), R"({"schema":"zorvane.run","schema_version":2})");
  // 43 bytes: the compact form has no spaces and no trailing newline.
  EXPECT_EQ(encode_compact(fresh).size(), 43u);
  // The file form indents by two spaces and ends without a newline.
  EXPECT_EQ(encode_file_form(fresh), "{\n  \"schema\": \"zorvane.run\",\n  \"schema_version\": 2\n}");
  // A document with only schema_version decodes to the default record, so an absent schema name is
  // filled in.
  EXPECT_EQ(decode_run(R"({"schema_version":2})"), fresh);
  std::string buffer = "prefix:";
  // append_compact extends the buffer rather than replacing it.
  append_compact(buffer, fresh);
  EXPECT_EQ(buffer, "prefix:" + encode_compact(fresh));
}

TEST(RunRecord, FileFormOfAFullRecord) {
  ZorvaneRun run;
  run.id = "r1";
  run.index = 0;
  run.world = RunWorld{};
  run.world->port = 0;
  run.world->command = {"a", "b"};
  run.metrics = {RunMetrics{"", "", ""}};
  run.agents = {
      RunAgent{.id = "x", .transcripts = {}, .workspace_recording = WorkspaceRecordingManifest{"e", "b", "f"}}};
  run.checkpoints = {RunCheckpoint{"c.bin", "", "", std::nullopt, 2.5}};
  run.recordings = {RunRecording{"rec.h5", std::nullopt, "", "", {}, RunRecordingInfo{1, 2, 3, 4}}};
  // Zero values such as index 0 and port 0 are written because they are set. Empty strings, the
  // empty transcript list and absent optionals are dropped, but the metrics path stays even when
  // empty. Sections come in a fixed order, whatever order they were set in.
  EXPECT_EQ(encode_file_form(run), R"({
  "schema": "zorvane.run",
  "schema_version": 2,
  "id": "r1",
  "index": 0,
  "world": {
    "port": 0,
    "command": [
      "a",
      "b"
    ]
  },
  "recordings": [
    {
      "path": "rec.h5",
      "info": {
        "first_tick": 1,
        "total_ticks": 2,
        "tick_rate": 3,
        "duration_ms": 4
      }
    }
  ],
  "checkpoints": [
    {
      "path": "c.bin",
      "sim_time": 2.5
    }
  ],
  "metrics": [
    {
      "path": ""
    }
  ],
  "agents": [
    {
      "id": "x",
      "workspace_recording": {
        "events": "e",
        "blobs": "b",
        "format": "f"
      }
    }
  ]
})");
  EXPECT_EQ(decode_run(encode_file_form(run)), run);
  EXPECT_EQ(decode_run(encode_compact(run)), run);
}

TEST(RunRecord, ReadingRules) {
  struct Case {
    const char* input;
    const char* compact;
  };
  // Any schema_version is accepted and an explicit empty schema is kept as read, so decoding does
  // no version check or normalising. Null counts as absent and an empty world object stays. Output
  // key order ignores input order, and unknown keys are ignored even when repeated, nested or
  // differing only in case.
  const Case cases[] = {
      {R"({"schema_version":7})", R"({"schema":"zorvane.run","schema_version":7})"},
      {R"({"schema":"","schema_version":0})", R"({"schema":"","schema_version":0})"},
      {R"({"index":null,"world":null,"schema_version":2})", R"({"schema":"zorvane.run","schema_version":2})"},
      {R"({"schema_version":2,"world":{}})", R"({"schema":"zorvane.run","schema_version":2,"world":{}})"},
      {R"({"agents":[{"id":"a","model":"m"}],"id":"r","schema_version":2,"schema":"s"})",
       R"({"schema":"s","schema_version":2,"id":"r","agents":[{"id":"a","model":"m"}]})"},
      {R"({"schema_version":2,"note":{"a":[1,{"b":null}]},"note":3,"Schema":"x"})",
       R"({"schema":"zorvane.run","schema_version":2})"},
      {R"({"schema_version":2,"agents":[{"id":"","extra":1,"workspace_recording":null}]})",
       R"({"schema":"zorvane.run","schema_version":2,"agents":[{"id":""}]})"},
      {R"({"schema_version":2,"recordings":[{"path":"a","events":null,"info":null}]})",
       R"({"schema":"zorvane.run","schema_version":2,"recordings":[{"path":"a"}]})"},
      {" \t\r\n{\"schema_version\":2} \n", R"({"schema":"zorvane.run","schema_version":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip(c.input), c.compact) << c.input;
  }
}

TEST(RunRecord, RefusedDocuments) {
  struct Case {
    const char* input;
    const char* starts_with;
  };
  // A duplicate known key is refused, although duplicate unknown keys pass. Numbers must fit their
  // type, strings are never turned into numbers, and null is refused where a struct or string is
  // needed. The cases with an empty prefix only need some error: empty or blank input, a byte
  // order mark, and a byte that is not valid UTF-8.
  const Case cases[] = {
      {R"({"id":"x"})", "missing field `schema_version`"},
      {R"({"schema_version":2,"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"schema_version":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"schema_version":2} x)", "trailing characters"},
      {R"({"schema_version":2,"world":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"schema_version":2,"world":{"pid":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":2,"index":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"schema_version":2,"metrics":[{"name":"m"}]})", "missing field `path`"},
      {R"({"schema_version":2,"agents":[{}]})", "missing field `id`"},
      {R"({"schema_version":2,"agents":[3]})", "invalid type: integer `3`, expected struct RunAgent"},
      {R"({"schema_version":2,"agents":[{"id":null}]})", "invalid type: null, expected a string"},
      {R"({"schema_version":2,"recordings":[{"path":"a","info":{"first_tick":1}}]})", "missing field `total_ticks`"},
      {R"({"schema_version":2,"recordings":[{"path":"a","info":{"first_tick":0,"total_ticks":0,"tick_rate":4294967296,"duration_ms":0}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":2,"checkpoints":[{"path":"a","tick":-1}]})", "invalid value: integer `-1`, expected u64"},
      {"null", "invalid type: null, expected struct ZorvaneRun"},
      {"", ""},
      {"  ", ""},
      {"\xEF\xBB\xBF{\"schema_version\":2}", ""},
      {"{\"schema_version\":2,\"id\":\"\xFF\"}", ""},
  };
  for (const Case& c : cases) {
    const std::string error = decode_error(c.input);
    // rfind at position 0 tests for a prefix, so an empty expected prefix matches any message.
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.input << " gave " << error;
    // Every refusal, including those with an empty prefix, must name a position.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

TEST(RunRecord, StringEscapingKeepsNonAscii) {
  ZorvaneRun run;
  run.name = "a\n\"\xC3\xA9/\x01\t";
  EXPECT_EQ(encode_compact(run),
            "{\"schema\":\"zorvane.run\",\"schema_version\":2,\"name\":\"a\\n\\\"\xC3\xA9/\\u0001\\t\"}");
}

}  // namespace
}  // namespace zorvane::run
