#pragma once

// The daemon's catalogue of the runtimes it owns (terminals and agent sessions): identity,
// listing order and a change counter. Saved as catalog.json (pretty) and carried compactly in the
// handoff manifest; both forms are this record's JSON. The record has no lock of its own: its
// owner (the daemon's runtime table) keeps it behind its lock.

#include "daemon_api/protocol/runtime.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon::catalog {

// The longest title a runtime keeps, in bytes: every runtime is in each list answer and in
// catalog.json, so one huge title would make both unusable.
inline constexpr std::size_t kMaxTitleBytes = 4096;

// The title cut to kMaxTitleBytes on a character boundary.
std::string bounded_title(std::string title);

// A new runtime: fresh lower-case UUID v4, state starting, title bounded, terminal activity idle
// for a terminal and absent for an agent.
daemon_api::protocol::RuntimeDescriptor new_runtime(vocabulary::RuntimeKind kind, std::string title, std::string cwd);

struct RuntimeCatalog {
  // Rises by 1 on every insert and on every remove that removed something; never reset.
  std::uint64_t revision = 0;
  // Keyed by each descriptor's runtime_id.
  std::map<std::string, daemon_api::protocol::RuntimeDescriptor> runtimes;
  // Ids in the order they were first inserted.
  std::vector<std::string> order;

  bool operator==(const RuntimeCatalog&) const = default;
  ZORVANE_RECORD(RuntimeCatalog, ZORVANE_FIELD(revision), ZORVANE_FIELD(runtimes), ZORVANE_FIELD(order))

  // Inserts a new_runtime and gives it.
  daemon_api::protocol::RuntimeDescriptor allocate(vocabulary::RuntimeKind kind, std::string title, std::string cwd);
  // Stores the descriptor under its id; a replaced runtime keeps its place. Gives the replaced one.
  std::optional<daemon_api::protocol::RuntimeDescriptor> insert(daemon_api::protocol::RuntimeDescriptor descriptor);
  std::optional<daemon_api::protocol::RuntimeDescriptor> get(const std::string& runtime_id) const;
  // Copies in listing order.
  std::vector<daemon_api::protocol::RuntimeDescriptor> list() const;
  std::optional<daemon_api::protocol::RuntimeDescriptor> remove(const std::string& runtime_id);
  // Every runtime that shows that agent session (a terminal the agent was started from) loses
  // its agent and goes idle; each counts as an insert. Gives how many did.
  std::size_t unlink_agent(const std::string& session_id);
  // Repairs an order read from a file: unknown ids leave, unlisted runtimes are appended in
  // ascending byte order of their ids. Duplicates stay; the revision does not change.
  void normalize_order();
  // Bounds the titles read from a file written before titles were bounded.
  void bound_titles();
};

}  // namespace zorvane::daemon::catalog
