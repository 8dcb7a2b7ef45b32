/*
 * Pins the JSON form of the run registration requests and responses. Each record is written
 * compactly and compared with a golden string. Decoding is checked for tolerance of reordered
 * members, unknown members and nulls, and for the exact error text on bad input. The helpers
 * decoded, expect_failures and expect_round_trip turn a decode that throws into a test failure
 * that carries its input. CatalogSnapshotJson is tested on its own as a value that keeps the whole
 * object it was read from.
 */
#include "daemon_api/protocol/run_requests.hpp"
#include "record_checks.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon_api::protocol {
namespace {

using test::decoded;
using test::expect_failures;

// The compact form of ProcessTarget{10, 0} as a RunTarget. Several goldens splice it in where a
// target member sits, so a change to the target's wire form fails each of them.
const char* const kProcess = R"({"kind":"process","target":{"pid":10,"start_time":0}})";

TEST(RunRequestsJson, Goldens) {
  const RunTarget process{ProcessTarget{10, 0}};
  const RunDescriptor run{"active:1", "r", "/runs/r/run.json", process, std::nullopt};
  // Optional members left at nullopt are omitted rather than written as null: the two
  // RegisterRunRequest goldens differ only by the trailing parent_run_file. The after_revision
  // golden uses 18446744073709551615, the largest u64, which must be written exactly as an
  // integer. Empty lists in ListRunsResponse are still written as [].
  const std::pair<std::string, std::string> cases[] = {
      {json::to_compact(RegisterRunRequest{"r", "/runs/r/run.json", process, std::nullopt}),
       std::string(R"({"id":"r","run_file":"/runs/r/run.json","target":)") + kProcess + "}"},
      {json::to_compact(RegisterRunRequest{"r", "/runs/r/run.json", process, "/runs/p/run.json"}),
       std::string(R"({"id":"r","run_file":"/runs/r/run.json","target":)") + kProcess +
           R"(,"parent_run_file":"/runs/p/run.json"})"},
      {json::to_compact(UnregisterRunRequest{"r", std::nullopt}), R"({"run_id":"r"})"},
      {json::to_compact(UnregisterRunRequest{"r", "/runs/r/run.json"}),
       R"({"run_id":"r","run_file":"/runs/r/run.json"})"},
      {json::to_compact(RegisterAgentRunRequest{"/runs/r/run.json"}), R"({"run_file":"/runs/r/run.json"})"},
      {json::to_compact(UnregisterAgentRunRequest{"/runs/r/run.json"}), R"({"run_file":"/runs/r/run.json"})"},
      {json::to_compact(WatchRunCatalogRequest{18446744073709551615ull}), R"({"after_revision":18446744073709551615})"},
      {json::to_compact(RunRootRequest{"/home/u/runs"}), R"({"path":"/home/u/runs"})"},
      {json::to_compact(RemoteRunRootRequest{"src-1", "root-9"}), R"({"source_id":"src-1","root_id":"root-9"})"},
      {json::to_compact(RunResponse{run}),
       std::string(R"({"run":{"active_run_id":"active:1","id":"r","run_file":"/runs/r/run.json","target":)") +
           kProcess + "}}"},
      {json::to_compact(UnregisterRunResponse{false}), R"({"removed":false})"},
      {json::to_compact(ListRunsResponse{3, {}, {}}), R"({"revision":3,"runs":[],"history":[]})"},
      {json::to_compact(ListRuntimesResponse{}), R"({"runtimes":[]})"},
      {json::to_compact(ListRunRootsResponse{}), R"({"roots":[]})"},
      {json::to_compact(ListRunRootsResponse{{{"local", "/home/u/runs"}, {"remote-1", "root-9"}}}),
       R"({"roots":[{"source_id":"local","path":"/home/u/runs"},{"source_id":"remote-1","path":"root-9"}]})"},
  };
  // Comparing text rather than decoded values fixes member order as well as content.
  for (const auto& [written, golden] : cases) EXPECT_EQ(written, golden);
  // Round-trips through both compact and pretty output, which a table of compact goldens can't
  // cover. The response holds two runs and a history entry.
  test::expect_round_trip(ListRunsResponse{7, {run, run}, {{"r", "/runs/r/run.json", 5}}});
}

TEST(RunRequestsJson, ReadingRules) {
  // Members in any order, an unknown member ("new":1), and an explicit null for an optional
  // member, which reads as unset.
  EXPECT_FALSE(decoded<RegisterRunRequest>(std::string(R"({"parent_run_file":null,"target":)") + kProcess +
                                           R"(,"run_file":"/x/run.json","id":"r","new":1})")
                   .parent_run_file);
  // A missing history reads as empty, but an explicit null for it is a type error (below), so
  // absent and null differ for this list.
  EXPECT_TRUE(decoded<ListRunsResponse>(R"({"runs":[],"revision":1})").history.empty());
  EXPECT_EQ(decoded<UnregisterRunRequest>(R"({"run_id":"r","run_file":null})"),
            (UnregisterRunRequest{"r", std::nullopt}));
  // For a missing field the column is the closing brace. The input is 35 characters and its final
  // } sits at column 35.
  expect_failures<RegisterRunRequest>(
      {{R"({"id":"r","run_file":"/x/run.json"})", "missing field `target` at line 1 column 35"}});
  expect_failures<ListRunsResponse>({
      {R"({"runs":[]})", "missing field `revision` at line 1 column 11"},
      {R"({"revision":1})", "missing field `runs` at line 1 column 14"},
      {R"({"revision":1,"runs":[],"history":null})", "invalid type: null, expected a sequence at line 1 column 38"},
  });
  // after_revision is an unsigned 64-bit number, so a negative or fractional value is refused
  // rather than converted.
  expect_failures<WatchRunCatalogRequest>({
      {R"({"after_revision":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"after_revision":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 21"},
  });
  expect_failures<ListRunRootsResponse>(
      {{R"({"roots":[{"path":"/x"}]})", "missing field `source_id` at line 1 column 23"}});
  // A path that is not UTF-8 cannot be sent.
  EXPECT_THROW(json::to_compact(RegisterAgentRunRequest{"/runs/\xFF/run.json"}), json::EncodeError);
}

// Writing the snapshot back gives the same bytes it was read from, including members that no
// record declares, such as "x":null.
TEST(CatalogSnapshotJson, TravelsAsTheObjectItWas) {
  const std::string text = R"({"revision":9,"sources":[{"id":"local"}],"roots":[],"runs":[{"id":"r","x":null}]})";
  const auto snapshot = decoded<CatalogSnapshotJson>(text);
  EXPECT_EQ(json::to_compact(snapshot), text);
  EXPECT_EQ(snapshot.revision(), 9u);
  // revision() yields nullopt when revision is not a u64 or the text is not an object, yet the
  // snapshot itself still decodes.
  EXPECT_EQ(decoded<CatalogSnapshotJson>(R"({"revision":-1})").revision(), std::nullopt);
  EXPECT_EQ(decoded<CatalogSnapshotJson>("[]").revision(), std::nullopt);
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
