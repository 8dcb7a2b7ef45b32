/*
 * Checks how the command-line status view turns daemon answers into text: `gather_local_status`
 * asks a daemon connection for status, runtimes and runs and builds a `LocalStatus`. That status,
 * together with an account and a control link, forms a `StatusReport`, which `status_text` renders
 * for people and `status_json` renders as JSON. Smaller helpers (`contact_age`,
 * `describe_control`, `count_workloads`) are checked on their own first, with expected outputs
 * that pin the exact wording, symbols, colour codes and key order.
 */
#include "cli/status_view.hpp"
#include "test_support/stand_in_daemon.hpp"

#include <gtest/gtest.h>

namespace zorvane::cli {
namespace {

namespace protocol = daemon_api::protocol;
using protocol::ControlConnectionState;

// Every response built here carries daemon id "d-1234", version "0.1.3" and pid 4242; the expected
// texts and JSON below depend on these exact values, so changing them means rewriting those
// strings.
protocol::StatusResponse daemon_status(ControlConnectionState state, std::optional<std::string> last_error = {},
                                       std::optional<std::uint64_t> last_contact_ms = {}) {
  protocol::StatusResponse status{"d-1234", "0.1.3", 4242, 2, {}};
  status.control.state = state;
  status.control.last_error = std::move(last_error);
  status.control.last_contact_ms = last_contact_ms;
  return status;
}

// The origin ends in "//" on purpose: the human view prints it with the trailing slashes stripped,
// while the JSON keeps it exactly as stored.
const ControlLink kLink{"https://control.example//", "conn-9", "laptop"};
// Large enough that `kNow - elapsed` stays non-negative for every case below, the largest being
// 9,000,000 ms.
constexpr std::uint64_t kNow = 10'000'000;

// Each unit rounds down. Anything under 5,000 ms is "just now", and 9,000,000 ms is 2.5 hours,
// which shows as "2h ago".
TEST(StatusView, ContactAgeRoundsDownPerUnit) {
  const struct {
    std::uint64_t elapsed;
    std::string text;
  } cases[] = {
      {0, "just now"},    {4'999, "just now"},    {5'000, "5s ago"},     {59'999, "59s ago"},
      {60'000, "1m ago"}, {3'599'999, "59m ago"}, {3'600'000, "1h ago"}, {9'000'000, "2h ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contact_age(kNow - c.elapsed, kNow), c.text) << c.elapsed;
  }
  // A contact time later than now, as with clock skew, reads "just now" rather than wrapping
  // around the unsigned subtraction.
  EXPECT_EQ(contact_age(kNow + 60'000, kNow), "just now");
}

// Only Retrying appends the last error after a colon; a Connected state with a leftover error
// still reads plainly "connected".
TEST(StatusView, DescribeControlNamesTheState) {
  const struct {
    ControlConnectionState state;
    std::optional<std::string> last_error;
    std::string text;
  } cases[] = {
      {ControlConnectionState::NotConfigured, std::nullopt, "not configured"},
      {ControlConnectionState::Connecting, std::nullopt, "connecting"},
      {ControlConnectionState::Connected, "stale", "connected"},
      {ControlConnectionState::Retrying, "refused", "retrying: refused"},
      {ControlConnectionState::Retrying, std::nullopt, "retrying"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_control(daemon_status(c.state, c.last_error).control), c.text);
  }
}

// Starting, Running and Stopping count as live, while Exited and Failed do not. Runs are counted
// by list length alone, because the three resized entries are default-constructed.
TEST(StatusView, CountsOnlyLiveRuntimesByKind) {
  auto descriptor = [](vocabulary::RuntimeKind kind, vocabulary::RuntimeState state) {
    protocol::RuntimeDescriptor d;
    d.kind = kind;
    d.state = state;
    return d;
  };
  using K = vocabulary::RuntimeKind;
  using S = vocabulary::RuntimeState;
  protocol::ListRunsResponse runs;
  runs.runs.resize(3);
  // `Workloads` is compared as {agents, terminals, active runs}: one running agent, two live
  // terminals and three runs.
  EXPECT_EQ(count_workloads({descriptor(K::Agent, S::Running), descriptor(K::Terminal, S::Exited),
                             descriptor(K::Terminal, S::Stopping), descriptor(K::Terminal, S::Starting),
                             descriptor(K::Agent, S::Failed)},
                            runs),
            (Workloads{1, 2, 3}));
}

// Taken together, the cases show several rules. Without a link the view is "Not connected", even
// with a daemon and --verbose. A link whose daemon gave no status is "Offline". NotConfigured
// still shows as Connecting. Counts use singular and plural forms. Verbose output adds endpoint,
// connection id, local service and last contact, where 61,000 ms reads "1m ago". An error line
// appears in any state.
TEST(StatusView, HumanViewPlain) {
  const struct {
    std::string name;
    StatusReport report;
    bool verbose;
    std::string text;
  } cases[] = {
      {"not connected, even with a daemon and --verbose",
       {"me@example.com", std::nullopt, LocalStatus{daemon_status(ControlConnectionState::Connected), Workloads{}}},
       true,
       "Zorvane 0.1.3\n○ Not connected\n  me@example.com\n\n  Run zorvane connect to get started.\n"},
      {"not connected, signed out",
       {std::nullopt, std::nullopt, std::nullopt},
       false,
       "Zorvane 0.1.3\n○ Not connected\n\n  Run zorvane connect to get started.\n"},
      {"offline",
       {std::nullopt, kLink, std::nullopt},
       true,
       "Zorvane 0.1.3\n○ Offline · laptop\n  Agent, terminal, and run status unavailable\n\n"
       "  Endpoint       https://control.example\n  Connection ID  conn-9\n"},
      {"connected with counts and account",
       {"me@example.com", kLink, LocalStatus{daemon_status(ControlConnectionState::Connected), Workloads{1, 0, 3}}},
       false,
       "Zorvane 0.1.3\n● Connected · laptop\n  1 agent · 3 active runs · me@example.com\n"},
      {"two terminals, one run",
       {std::nullopt, kLink, LocalStatus{daemon_status(ControlConnectionState::Connecting), Workloads{0, 2, 1}}},
       false,
       "Zorvane 0.1.3\n◐ Connecting · laptop\n  2 terminals · 1 active run\n"},
      {"idle, counts unavailable",
       {std::nullopt, kLink, LocalStatus{daemon_status(ControlConnectionState::NotConfigured), std::nullopt}},
       false,
       "Zorvane 0.1.3\n◐ Connecting · laptop\n  Agent, terminal, and run status unavailable\n"},
      {"retrying with error and diagnostics",
       {std::nullopt, kLink,
        LocalStatus{daemon_status(ControlConnectionState::Retrying, "refused", kNow - 61'000), Workloads{}}},
       true,
       "Zorvane 0.1.3\n◐ Reconnecting · laptop\n  No active agents, terminals, or runs\n  refused\n\n"
       "  Endpoint       https://control.example\n  Connection ID  conn-9\n"
       "  Local service  PID 4242 · d-1234 · 0.1.3\n  Last contact   1m ago\n"},
      {"an error shows even while connected",
       {std::nullopt, kLink, LocalStatus{daemon_status(ControlConnectionState::Connected, "slow"), Workloads{0, 0, 0}}},
       false,
       "Zorvane 0.1.3\n● Connected · laptop\n  No active agents, terminals, or runs\n  slow\n"},
  };
  for (const auto& c : cases) {
    // The third argument turns colour off here; the coloured test passes true for the same
    // renderer.
    EXPECT_EQ(status_text(c.report, c.verbose, false, kNow), c.text) << c.name;
  }
}

// The escape sequences are ANSI SGR codes: bold for the product and state words, dim for the
// version and separators, red for the offline symbol, and yellow for the reconnecting symbol and
// its error.
TEST(StatusView, HumanViewColoured) {
  const StatusReport offline{"me@example.com", kLink, std::nullopt};
  // When offline without verbose, the account joins the unavailable line after a dim separator
  // instead of taking its own line.
  EXPECT_EQ(status_text(offline, false, true, kNow),
            "\x1b[1mZorvane\x1b[0m \x1b[2m0.1.3\x1b[0m\n"
            "\x1b[31m○\x1b[0m \x1b[1mOffline\x1b[0m \x1b[2m·\x1b[0m laptop\n"
            "  Agent, terminal, and run status unavailable \x1b[2m·\x1b[0m \x1b[2mme@example.com\x1b[0m\n");
  const StatusReport retrying{std::nullopt, kLink,
                              LocalStatus{daemon_status(ControlConnectionState::Retrying, "down"), Workloads{}}};
  EXPECT_EQ(status_text(retrying, false, true, kNow),
            "\x1b[1mZorvane\x1b[0m \x1b[2m0.1.3\x1b[0m\n"
            "\x1b[33m◐\x1b[0m \x1b[1mReconnecting\x1b[0m \x1b[2m·\x1b[0m laptop\n"
            "  No active agents, terminals, or runs\n  \x1b[33mdown\x1b[0m\n");
}

// Keys appear in sorted order with two-space indentation and a final newline, and every absent
// part is written as JSON null.
TEST(StatusView, JsonHasFiveSortedKeys) {
  EXPECT_EQ(status_json({std::nullopt, std::nullopt, std::nullopt}),
            "{\n  \"account\": null,\n  \"connection\": null,\n  \"service\": null,\n  \"version\": \"0.1.3\",\n"
            "  \"workloads\": null\n}\n");
  // The daemon did not answer: the default status, origin kept as stored.
  EXPECT_EQ(status_json({"me@example.com", kLink, std::nullopt}),
            "{\n  \"account\": \"me@example.com\",\n  \"connection\": {\n    \"id\": \"conn-9\",\n"
            "    \"name\": \"laptop\",\n    \"origin\": \"https://control.example//\",\n    \"status\": {\n"
            "      \"state\": \"not_configured\"\n    }\n  },\n  \"service\": null,\n  \"version\": \"0.1.3\",\n"
            "  \"workloads\": null\n}\n");
  // Status fields are sorted too. The optional `last_contact_ms` and `last_error` appear only when
  // the daemon sent them, which the previous case shows by their absence.
  EXPECT_EQ(status_json({std::nullopt, kLink,
                         LocalStatus{daemon_status(ControlConnectionState::Retrying, "down", 77), Workloads{1, 2, 3}}}),
            "{\n  \"account\": null,\n  \"connection\": {\n    \"id\": \"conn-9\",\n    \"name\": \"laptop\",\n"
            "    \"origin\": \"https://control.example//\",\n    \"status\": {\n      \"last_contact_ms\": 77,\n"
            "      \"last_error\": \"down\",\n      \"state\": \"retrying\"\n    }\n  },\n  \"service\": {\n"
            "    \"id\": \"d-1234\",\n    \"pid\": 4242,\n    \"version\": \"0.1.3\"\n  },\n  \"version\": \"0.1.3\",\n"
            "  \"workloads\": {\n    \"active_runs\": 3,\n    \"agents\": 1,\n    \"terminals\": 2\n  }\n}\n");
  // No link configuration: the service and workloads are still reported.
  const std::string no_link =
      status_json({std::nullopt, std::nullopt, LocalStatus{daemon_status(ControlConnectionState::Connected), {}}});
  // Only substrings are checked, so the layout of this case is left to the full comparisons above.
  EXPECT_NE(no_link.find("\"connection\": null"), std::string::npos);
  EXPECT_NE(no_link.find("\"pid\": 4242"), std::string::npos);
}

TEST(StatusGather, AsksStatusRuntimesAndRunsOnOneConnection) {
  protocol::ListRunsResponse runs;
  runs.runs.resize(2);
  protocol::RuntimeDescriptor live;
  live.state = vocabulary::RuntimeState::Running;
  test::StandInDaemon daemon({{"status", daemon_status(ControlConnectionState::Connected)},
                              {"list_runtimes", protocol::ListRuntimesResponse{{live, live}}},
                              {"list_runs", runs}});
  const std::optional<LocalStatus> local = gather_local_status(daemon.client());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status.daemon_id, "d-1234");
  EXPECT_EQ(local->workloads, (Workloads{0, 2, 2}));
  std::vector<std::string> methods;
  // Requests are read after the hello exchange, so the check covers only the three queries and
  // their order on the single connection.
  for (const auto& request : daemon.requests_after_hello()) methods.emplace_back(request.method());
  EXPECT_EQ(methods, (std::vector<std::string>{"status", "list_runtimes", "list_runs"}));
}

// A reply of the wrong type to `list_runs` leaves the status intact and only empties the
// workloads. A failed status request makes the whole result empty.
TEST(StatusGather, AbsorbsDaemonFailures) {
  {
    // A failed run list only drops the counts.
    test::StandInDaemon daemon({{"status", daemon_status(ControlConnectionState::Connected)},
                                {"list_runtimes", protocol::ListRuntimesResponse{}},
                                {"list_runs", protocol::StopResponse{true}}});
    const std::optional<LocalStatus> local = gather_local_status(daemon.client());
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->workloads);
  }
  {
    test::StandInDaemon daemon({{"status", protocol::ErrorResponse{"x", "no"}}});
    EXPECT_FALSE(gather_local_status(daemon.client()));
  }
  {
    // With no scripted replies at all, gathering likewise yields no status.
    test::StandInDaemon daemon({}, "status");
    EXPECT_FALSE(gather_local_status(daemon.client()));
  }
}

}  // namespace
}  // namespace zorvane::cli
