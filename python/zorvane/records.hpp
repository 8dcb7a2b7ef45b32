/*
 * Defines WorldStartResult and describes it and the two scripting agent results as Python classes
 * with a null constructor, no methods and only getters. Each getter converts one field when it is
 * read. Strings, lists and Pairs go through to_python, paths through path_to_pathlib, and
 * optionals give None when empty. World.start builds its record in C++ and hands it over with
 * binding::wrap.
 */
#pragma once

// The result records of World.start, Agent.start / Agent.send and Agent.stop: read-only, made
// only by those operations, never changed afterwards.

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "scripting/agent_results.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::python {

using binding::Getter;
using binding::Method;
using binding::Pairs;
using binding::path_to_pathlib;
using binding::to_python;

// command is what this start reports as run. start_command is the configured run command, or empty
// when there is none. run_command holds the same command but stays None when there is none.
// delegated mirrors world_uses_run_command.
struct WorldStartResult {
  std::vector<std::string> command;
  std::vector<std::string> start_command;
  bool delegated = false;
  std::optional<std::vector<std::string>> run_command;
  // The pairs that hosted_world_env gives for the world's port.
  Pairs env;
  std::string url;
  // start_result stores an empty path when the world has no command file or log file. run_file
  // keeps its optional.
  std::filesystem::path command_file;
  std::filesystem::path log_file;
  std::optional<std::filesystem::path> run_file;
};

using scripting::AgentStartResult;
using scripting::AgentStopResult;

struct WorldStartResultClass {
  using Value = WorldStartResult;
  static constexpr const char* kName = "WorldStartResult";
  static constexpr const char* kConstructor = nullptr;
  static constexpr std::array<Method<Value>, 0> kMethods{};
  // run_command and run_file convert as optionals and give None when empty. command_file and
  // log_file always give a pathlib path, which is built from an empty path when unset.
  static constexpr std::array kGetters{
      Getter<Value>{"command", [](const Value& v) { return to_python(v.command); }},
      Getter<Value>{"start_command", [](const Value& v) { return to_python(v.start_command); }},
      Getter<Value>{"delegated", [](const Value& v) { return to_python(v.delegated); }},
      Getter<Value>{"run_command", [](const Value& v) { return to_python(v.run_command); }},
      Getter<Value>{"env", [](const Value& v) { return to_python(v.env); }},
      Getter<Value>{"url", [](const Value& v) { return to_python(v.url); }},
      Getter<Value>{"command_file", [](const Value& v) { return path_to_pathlib(v.command_file); }},
      Getter<Value>{"log_file", [](const Value& v) { return path_to_pathlib(v.log_file); }},
      Getter<Value>{"run_file", [](const Value& v) { return to_python(v.run_file); }},
  };
};

struct AgentStartResultClass {
  using Value = AgentStartResult;
  static constexpr const char* kName = "AgentStartResult";
  static constexpr const char* kConstructor = nullptr;
  static constexpr std::array<Method<Value>, 0> kMethods{};
  // command_file goes through to_python rather than path_to_pathlib, unlike agent_dir and
  // events_file.
  static constexpr std::array kGetters{
      Getter<Value>{"runtime", [](const Value& v) { return to_python(v.runtime); }},
      Getter<Value>{"session_id", [](const Value& v) { return to_python(v.session_id); }},
      Getter<Value>{"terminal_session", [](const Value& v) { return to_python(v.terminal_session); }},
      Getter<Value>{"terminal_name", [](const Value& v) { return to_python(v.terminal_name); }},
      Getter<Value>{"terminal_pane_id", [](const Value& v) { return to_python(v.terminal_pane_id); }},
      Getter<Value>{"tmux_session", [](const Value& v) { return to_python(v.tmux_session); }},
      Getter<Value>{"tmux_window", [](const Value& v) { return to_python(v.tmux_window); }},
      Getter<Value>{"tmux_pane_id", [](const Value& v) { return to_python(v.tmux_pane_id); }},
      Getter<Value>{"agent_dir", [](const Value& v) { return path_to_pathlib(v.agent_dir); }},
      Getter<Value>{"command_file", [](const Value& v) { return to_python(v.command_file); }},
      Getter<Value>{"events_file", [](const Value& v) { return path_to_pathlib(v.events_file); }},
      Getter<Value>{"attach_command", [](const Value& v) { return to_python(v.attach_command); }},
  };
};

// Unlike AgentStartResult, it has no session id and no terminal pane or attach fields.
struct AgentStopResultClass {
  using Value = AgentStopResult;
  static constexpr const char* kName = "AgentStopResult";
  static constexpr const char* kConstructor = nullptr;
  static constexpr std::array<Method<Value>, 0> kMethods{};
  static constexpr std::array kGetters{
      Getter<Value>{"runtime", [](const Value& v) { return to_python(v.runtime); }},
      Getter<Value>{"terminal_session", [](const Value& v) { return to_python(v.terminal_session); }},
      Getter<Value>{"tmux_session", [](const Value& v) { return to_python(v.tmux_session); }},
      Getter<Value>{"agent_dir", [](const Value& v) { return path_to_pathlib(v.agent_dir); }},
      Getter<Value>{"events_file", [](const Value& v) { return path_to_pathlib(v.events_file); }},
      Getter<Value>{"log_file", [](const Value& v) { return path_to_pathlib(v.log_file); }},
  };
};

}  // namespace zorvane::python
