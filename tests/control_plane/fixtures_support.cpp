/*
 * Builds the sample records that the control-plane tests compare with the golden JSON files, and
 * loads those files from the test data folder. Each builder returns a fresh value. full_snapshot
 * is composed from the runtime, active-run and run builders, so changing one of those also changes
 * every snapshot and connection compared against a golden.
 */
#include "fixtures.hpp"
#include "test_support/build_paths.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvane::control_plane::test {

using vocabulary::RunActivity;
using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;

// Opens the file in binary mode so that line endings are not translated, and throws runtime_error
// when it cannot be opened.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER)) + "/" + name + ".json",
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing golden file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Removes one trailing \n and nothing more, so a file ending in \r\n keeps its \r and extra
  // blank lines are kept.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

RuntimeSummary agent_runtime() {
  return RuntimeSummary{
      "rt-1", "Claude", RuntimeKind::Agent, RuntimeState::Running, "/home/dev/app", AgentSummary{"claude", "s-42"}};
}

RuntimeSummary terminal_runtime() {
  return RuntimeSummary{"rt-2", "Terminal", RuntimeKind::Terminal, RuntimeState::Exited, "/tmp", std::nullopt};
}

ActiveRunSummary full_active_run() {
  // The second agent has a single-space id and no optional fields, so both whitespace ids and
  // nulls go through the goldens.
  return ActiveRunSummary{"active:ab",
                          "active:cd",
                          "run-1",
                          "nightly",
                          "ci",
                          "2026-01-01T00:00:00+00:00",
                          {ActiveAgentSummary{"a1", "builder", "nightly", "running"},
                           ActiveAgentSummary{" ", std::nullopt, std::nullopt, std::nullopt}}};
}

CatalogRunSummary full_run() {
  // Fields not set here keep the defaults of CatalogRunSummary.
  CatalogRunSummary r;
  r.id = "run-1";
  r.catalog_id = "cat-1";
  r.run_id = "run-1";
  r.name = "n";
  r.group = "g";
  r.outcome = "complete";
  r.started_at = "2026-01-01T00:00:00+00:00";
  // The fractional seconds check that this timestamp text is carried as it stands.
  r.ended_at = "2026-01-01T01:00:00.5+00:00";
  r.workspace_id = sample_workspace_id();
  r.activity = RunActivity::Running;
  return r;
}

// Only the id is set. This is the value that the lenient reading test expects from {"id":"x"}.
CatalogRunSummary default_run() {
  CatalogRunSummary r;
  r.id = "x";
  return r;
}

// Holds both runtimes, one active run, and a full run next to a default run, so a single golden
// covers each nested shape.
DaemonSnapshot full_snapshot() {
  return DaemonSnapshot{"conn-1",
                        1767225600123,
                        42,
                        {agent_runtime(), terminal_runtime()},
                        {full_active_run()},
                        {full_run(), default_run()}};
}

// Zero for both numeric fields and empty lists, to check that empty collections are still encoded.
DaemonSnapshot empty_snapshot() { return DaemonSnapshot{"conn-1", 0, 0, {}, {}, {}}; }

}  // namespace zorvane::control_plane::test
