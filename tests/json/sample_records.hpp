/*
 * Sample types for the codec tests: two enumerations, plain and option-laden records, and three
 * kinds of union. The first is Body, adjacently tagged by "method"/"params" and flattened into
 * Envelope so its tag and content sit beside request_id. The second is Action, internally tagged
 * by "action". The third is Target, whose alternatives are a string and an integer instead of
 * records. Each type compares by members, so a decoded value can be checked against a built one.
 */
#pragma once

// Small records exercising every feature of the codec; shaped like the system's own records.

#include "json/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::json::sample {

// Words match enumerators by position: "terminal" is Terminal and "agent" is Agent.
enum class Kind : std::uint8_t { Terminal, Agent };
ZORVANE_ENUM(Kind, "terminal", "agent")

enum class State : std::uint8_t { Starting, Running, Stopping, Exited, Failed };
// Five words for five enumerators, in the same order.
ZORVANE_ENUM(State, "starting", "running", "stopping", "exited", "failed")

struct Agent {
  std::string provider;
  std::optional<std::string> session_id;
  bool operator==(const Agent&) const = default;
  // Nests inside Descriptor as an optional member.
  ZORVANE_RECORD(Agent, ZORVANE_FIELD(provider), ZORVANE_FIELD(session_id))
};

// None of its members carries an option, so each one is read or written as plain data.
struct Descriptor {
  std::string runtime_id;
  Kind kind = Kind::Terminal;
  State state = State::Starting;
  std::string title;
  std::optional<std::string> terminal_title;
  std::string cwd;
  std::optional<Agent> agent;
  bool operator==(const Descriptor&) const = default;
  ZORVANE_RECORD(Descriptor, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(kind), ZORVANE_FIELD(state), ZORVANE_FIELD(title),
                 ZORVANE_FIELD(terminal_title), ZORVANE_FIELD(cwd), ZORVANE_FIELD(agent))
};

struct Settings {
  std::uint16_t port = 0;
  std::uint64_t size = 0;
  std::int32_t delta = 0;
  double ratio = 0;
  bool verbose = false;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> env;
  std::map<std::string, std::uint32_t> counts;
  std::optional<std::string> nullable;
  nlohmann::json extra;
  bool operator==(const Settings&) const = default;
  // Options spread across one record: size, delta, ratio, env, counts and extra are defaulted;
  // verbose and tags use omit_default; nullable uses write_null. Only port and nullable have none
  // of the three names.
  ZORVANE_RECORD(Settings, ZORVANE_FIELD(port), ZORVANE_FIELD(size).defaulted(), ZORVANE_FIELD(delta).defaulted(),
                 ZORVANE_FIELD(ratio).defaulted(), ZORVANE_FIELD(verbose).omit_default(),
                 ZORVANE_FIELD(tags).omit_default(), ZORVANE_FIELD(env).defaulted(), ZORVANE_FIELD(counts).defaulted(),
                 ZORVANE_FIELD(nullable).write_null(), ZORVANE_FIELD(extra).defaulted())
};

// Adjacently tagged, flattened into an envelope.
struct Hello {
  std::string client_version;
  bool operator==(const Hello&) const = default;
  ZORVANE_RECORD(Hello, ZORVANE_FIELD(client_version))
};
struct Status {
  bool operator==(const Status&) const = default;
  ZORVANE_UNIT()
};
// `cols` is optional and uses write_null, so an absent value is written as null and not left out.
struct Attach {
  std::string runtime_id;
  std::optional<std::uint16_t> cols;
  bool operator==(const Attach&) const = default;
  ZORVANE_RECORD(Attach, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(cols).write_null())
};
struct Body : std::variant<Hello, Status, Attach> {
  using variant::variant;
  // Declared without a union name, so type errors for it say "expected a map", as
  // record_options_test shows.
  ZORVANE_UNION(::zorvane::json::adjacent("method", "params"), "hello", "status", "attach_terminal")
};
struct Envelope {
  std::string request_id;
  Body body;
  bool operator==(const Envelope&) const = default;
  // `body` is flattened, so "method" and "params" sit directly in the envelope object next to
  // "request_id".
  ZORVANE_RECORD(Envelope, ZORVANE_FIELD(request_id), ZORVANE_FIELD(body).flatten())
};

// Internally tagged.
struct ListRuns {
  std::optional<std::uint32_t> limit;
  bool operator==(const ListRuns&) const = default;
  ZORVANE_RECORD(ListRuns, ZORVANE_FIELD(limit))
};
struct StopRun {
  std::string run_id;
  bool force = false;
  bool operator==(const StopRun&) const = default;
  // `force` is defaulted, so it keeps its false initial value when left out.
  ZORVANE_RECORD(StopRun, ZORVANE_FIELD(run_id), ZORVANE_FIELD(force).defaulted())
};
struct Ping {
  bool operator==(const Ping&) const = default;
  ZORVANE_UNIT()
};
struct Action : std::variant<ListRuns, StopRun, Ping> {
  using variant::variant;
  // The "action" member holds the tag next to the alternative's own members. Ping is a unit
  // alternative with no members.
  ZORVANE_UNION(::zorvane::json::internal("action"), "list_runs", "stop_run", "ping")
};

// A newtype-style adjacent alternative: content that is not a record.
struct Target : std::variant<std::string, std::uint32_t> {
  using variant::variant;
  // The content is not a record: "path" carries a string and "pid" a u32.
  ZORVANE_UNION(::zorvane::json::adjacent("kind", "target"), "path", "pid")
};

}  // namespace zorvane::json::sample
