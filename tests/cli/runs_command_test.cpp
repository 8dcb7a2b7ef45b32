/*
 * Tests the runs subcommands add, remove and list against a StandInDaemon that answers by method
 * name, checking both the text runs_output returns and the run-root requests it sent. The fixture
 * builds a real folder and a symlink to it, so the tests show paths being resolved on the client
 * before they go out. Failures are compared by their message text through expect_error.
 */
#include "cli/commands/runs.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zorvane::cli::commands {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

// Fills the runs array with `runs` empty objects; add reports the array's length, so 3 gives "(3
// runs indexed)".
protocol::CatalogSnapshotJson snapshot_with_runs(std::size_t runs) {
  protocol::CatalogSnapshotJson snapshot;
  snapshot.value["revision"] = 4;
  snapshot.value["runs"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < runs; ++i) snapshot.value["runs"].push_back(nlohmann::ordered_json::object());
  return snapshot;
}

// Each path becomes a root with source id "local", the value the JSON list case prints.
protocol::ListRunRootsResponse roots(std::vector<std::string> paths) {
  protocol::ListRunRootsResponse response;
  for (std::string& path : paths) response.roots.push_back({"local", std::move(path)});
  return response;
}

// The path of a run-root request, with the method it came with.
std::pair<std::string, std::string> root_request(const protocol::Request& request) {
  // Any other request keeps only its method name with an empty path, which is how list_run_roots
  // appears in the expected sequences.
  if (const auto* add = std::get_if<protocol::AddRunRoot>(&request.body)) return {"add_run_root", add->path.string()};
  if (const auto* remove = std::get_if<protocol::RemoveRunRoot>(&request.body)) {
    return {"remove_run_root", remove->path.string()};
  }
  return {std::string(request.method()), ""};
}

// Only requests after the hello are mapped, so each expectation lists just the command's own
// traffic.
std::vector<std::pair<std::string, std::string>> sent(test::StandInDaemon& daemon) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& request : daemon.requests_after_hello()) requests.push_back(root_request(request));
  return requests;
}

class RunsCommand : public testing::Test {
 protected:
  RunsCommand() {
    fs::create_directory(real_);
    fs::create_directory_symlink(real_, link_);
  }
  test::TempDir dir_;
  // dir_ is declared first, so it exists before real_ and link_ are built from it; real_ is
  // canonical so it matches what the command resolves, while link_ is left for the command to
  // resolve.
  const fs::path real_ = fs::canonical(dir_.path()) / "real";
  const fs::path link_ = dir_.path() / "link";
};

TEST_F(RunsCommand, AddSendsTheCanonicalFolderAndCountsTheWholeCatalog) {
  test::StandInDaemon daemon({{"add_run_root", snapshot_with_runs(3)}});
  EXPECT_EQ(runs_output(daemon.client(), RunsArgs{RunsAdd{link_.string()}}),
            "Added " + real_.string() + " (3 runs indexed)\n");
  EXPECT_EQ(sent(daemon), (std::vector<std::pair<std::string, std::string>>{{"add_run_root", real_.string()}}));
}

TEST_F(RunsCommand, AddFailures) {
  {
    test::StandInDaemon daemon;
    // Resolution fails on the client, so nothing is sent to the daemon.
    EXPECT_EQ(test::expect_error([&] { runs_output(daemon.client(), RunsArgs{RunsAdd{(dir_ / "missing").string()}}); }),
              "failed to resolve run folder: No such file or directory (os error 2)");
    EXPECT_TRUE(daemon.requests_after_hello().empty());
  }
  {
    // The daemon's error message comes back as the thrown message unchanged.
    test::StandInDaemon daemon(
        {{"add_run_root", protocol::ErrorResponse{"invalid_run_root", "run root must be an accessible directory: x"}}});
    EXPECT_EQ(test::expect_error([&] { runs_output(daemon.client(), RunsArgs{RunsAdd{real_.string()}}); }),
              "run root must be an accessible directory: x");
  }
}

TEST_F(RunsCommand, RemoveSendsAnAbsolutePathResolvedHere) {
  // Relative to the current directory, so the command must resolve it itself; the daemon receives
  // the canonical absolute real_.
  const fs::path relative = fs::relative(link_, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  test::StandInDaemon daemon(
      {{"list_run_roots", roots({"/elsewhere", real_.string()})}, {"remove_run_root", snapshot_with_runs(0)}});
  // Remove first lists the roots and sends remove only for a path found there; "/elsewhere" is an
  // entry that does not match and is passed over.
  EXPECT_EQ(runs_output(daemon.client(), RunsArgs{RunsRemove{relative.string()}}), "Removed " + real_.string() + "\n");
  EXPECT_EQ(sent(daemon), (std::vector<std::pair<std::string, std::string>>{{"list_run_roots", ""},
                                                                            {"remove_run_root", real_.string()}}));
}

TEST_F(RunsCommand, RemoveOfAFolderThatNoLongerExists) {
  const fs::path gone = real_ / "gone";
  test::StandInDaemon daemon({{"list_run_roots", roots({gone.string()})}, {"remove_run_root", snapshot_with_runs(0)}});
  // "gone" was never created, yet link_/./gone still resolves to real_/gone, which matches the
  // listed root.
  EXPECT_EQ(runs_output(daemon.client(), RunsArgs{RunsRemove{(link_ / "." / "gone").string()}}),
            "Removed " + gone.string() + "\n");
}

TEST_F(RunsCommand, RemoveOfAnUnknownFolderSaysNothingWasRemoved) {
  test::StandInDaemon daemon({{"list_run_roots", roots({"/elsewhere"})}, {"remove_run_root", snapshot_with_runs(0)}});
  // A resolved path absent from the list ends with an error, and no remove request follows the
  // listing.
  EXPECT_EQ(test::expect_error([&] { runs_output(daemon.client(), RunsArgs{RunsRemove{real_.string()}}); }),
            "not a run folder: " + real_.string() + "; nothing was removed");
  EXPECT_EQ(sent(daemon), (std::vector<std::pair<std::string, std::string>>{{"list_run_roots", ""}}));
}

TEST(RunsList, PrintsPathsOrJson) {
  const struct {
    std::vector<std::string> paths;
    bool json;
    std::string text;
  } cases[] = {
      {{}, false, "No run folders configured\n"},
      {{}, true, "[]\n"},
      {{"/b", "/a"}, false, "/b\n/a\n"},
      {{"/b"}, true, "[\n  {\n    \"source_id\": \"local\",\n    \"path\": \"/b\"\n  }\n]\n"},
  };
  for (const auto& c : cases) {
    // A new daemon per case, since each case answers the listing with its own roots.
    test::StandInDaemon daemon({{"list_run_roots", roots(c.paths)}});
    EXPECT_EQ(runs_output(daemon.client(), RunsArgs{RunsList{c.json}}), c.text);
  }
}

TEST(RunsList, ReportsWrongAnswers) {
  const struct {
    protocol::ResponseBody answer;
    std::string error;
  } cases[] = {
      {protocol::ErrorResponse{"run_catalog_failed", "catalog database error: busy"}, "catalog database error: busy"},
      {protocol::StopResponse{true}, "daemon returned an invalid run roots response"},
  };
  for (const auto& c : cases) {
    test::StandInDaemon daemon({{"list_run_roots", c.answer}});
    // An error answer passes its message through; an answer of the wrong type, a StopResponse
    // here, is reported as an invalid run roots response.
    EXPECT_EQ(test::expect_error([&] { runs_output(daemon.client(), RunsArgs{RunsList{false}}); }), c.error);
  }
  // close_on makes the daemon drop the connection on list_run_roots, which the command reports as
  // a closed connection.
  test::StandInDaemon closed({}, "list_run_roots");
  EXPECT_EQ(test::expect_error([&] { runs_output(closed.client(), RunsArgs{RunsList{false}}); }),
            "daemon closed the connection");
}

}  // namespace
}  // namespace zorvane::cli::commands
