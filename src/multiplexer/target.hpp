#pragma once

// Where a terminal agent runs inside a terminal multiplexer. Run targets carry a copy of it.

#include "json/codec.hpp"

#include <optional>
#include <string>
#include <variant>

namespace zorvane::multiplexer {

struct TmuxTarget {
  std::string session;
  std::optional<std::string> window;
  std::optional<std::string> pane_id;
  bool operator==(const TmuxTarget&) const = default;
  ZORVANE_RECORD(TmuxTarget, ZORVANE_FIELD(session), ZORVANE_FIELD(window), ZORVANE_FIELD(pane_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant MultiplexerTarget::Tmux")
};

struct VaskelTarget {
  std::string session;
  std::string agent_name;
  // Left out when true, the usual case.
  bool agent_managed = true;
  std::optional<std::string> workspace_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> pane_id;
  std::optional<std::string> terminal_id;
  bool operator==(const VaskelTarget&) const = default;
  ZORVANE_RECORD(VaskelTarget, ZORVANE_FIELD(session), ZORVANE_FIELD(agent_name),
                 ZORVANE_FIELD(agent_managed).omit_default(), ZORVANE_FIELD(workspace_id), ZORVANE_FIELD(tab_id),
                 ZORVANE_FIELD(pane_id), ZORVANE_FIELD(terminal_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant MultiplexerTarget::Vaskel")
};

// {"multiplexer":"tmux",...} or {"multiplexer":"vaskel",...}
struct MultiplexerTarget : std::variant<TmuxTarget, VaskelTarget> {
  using variant::variant;
  ZORVANE_NAMED_UNION(MultiplexerTarget, ::zorvane::json::internal("multiplexer"), "tmux", "vaskel")
};

}  // namespace zorvane::multiplexer
