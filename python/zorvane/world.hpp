/*
 * Exposes world_lifecycle::HostedWorld to Python as World. construct opens a folder. The methods
 * start, connect, save, record and stop against the same hosted state. The getters read either the
 * loaded config JSON or the fields a start fills in: port, command_file, log_file and run_file.
 * api_path is registered with a shared borrow and every other method with an exclusive one.
 * Getters based on the run command use the same world_lifecycle helpers that start_result uses, so
 * they report the same command.
 */
#pragma once

// The World class: a world folder's configuration, loaded once, and the state of its last start
// (world_lifecycle::HostedWorld).

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "multiplexer/target.hpp"
#include "proxy/world_capability_proxy.hpp"
#include "world/config.hpp"
#include "world_lifecycle/hosted_world.hpp"
#include "world_lifecycle/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::python {

// The world's state and operations are the library's; this header adds the Python class.
using World = world_lifecycle::HostedWorld;
using world_lifecycle::replay_command_or_none;
using world_lifecycle::require_world_port;
using world_lifecycle::run_command_or_none;
using world_lifecycle::world_url;
using world_lifecycle::world_uses_run_command;

// JSON as Python objects: objects to dicts in member order, arrays to lists.
PyObject* json_to_python(const nlohmann::json& value);

// Each handler receives the World by reference and reads the call's arguments by position, in the
// order the signature text in kMethods lists them.
PyObject* world_start(World& world, const binding::Args& args);
PyObject* world_connect(World& world, const binding::Args& args);
PyObject* world_api_path(World& world, const binding::Args& args);
PyObject* world_save(World& world, const binding::Args& args);
PyObject* world_record_recording(World& world, const binding::Args& args);
PyObject* world_record_checkpoint(World& world, const binding::Args& args);
PyObject* world_record_run(World& world, const binding::Args& args);
// stop also stops relays and defaults grace to 10 seconds. stop_teardown_with_outcome takes grace
// and outcome positionally, both without a default, and passes the outcome to the lifecycle.
PyObject* world_stop(World& world, const binding::Args& args);
PyObject* world_stop_teardown_with_outcome(World& world, const binding::Args& args);

// Getter helpers; they only read the world, so they take it as const.
PyObject* world_config_property(const World& world, const char* key);
PyObject* world_api_doc_path(const World& world);
PyObject* world_api(const World& world);
PyObject* world_start_env(const World& world);
PyObject* world_text_property(const World& world, const char* key);

// Name, constructor signature, construct, and the method and getter tables, from which
// binding::type_object builds the Python type. construct reads dir at position 0.
struct WorldClass {
  using Value = World;
  static constexpr const char* kName = "World";
  static constexpr const char* kConstructor = "(*, dir)";
  static World construct(const binding::Args& args);
  // Where a signature shows "...", the handler supplies the value. base_path defaults to "/" and
  // multiplexer to "tmux". The api_path path defaults to "/api.md". The recording format defaults
  // to "zorvane-world-recording-v1", the checkpoint format to "zorvane-checkpoint-v1", and
  // record_run's storage to "durable".
  static constexpr std::array kMethods{
      binding::Method<Value>{"start",
                             "($self, *, port=8080, run_dir=None, base_path=..., record=False, record_dir=None, "
                             "resume=None, health_timeout=30, port_wait=120, command_file=None, log_file=None, "
                             "multiplexer=..., terminal_session=None, _tmux_session=None)",
                             binding::Borrow::exclusive, &world_start},
      binding::Method<Value>{"connect", "($self, *, agent)", binding::Borrow::exclusive, &world_connect},
      binding::Method<Value>{"api_path", "($self, *, path=..., access=None)", binding::Borrow::shared, &world_api_path},
      binding::Method<Value>{"save", "($self, *, dir=None, name=None)", binding::Borrow::exclusive, &world_save},
      binding::Method<Value>{"record_recording",
                             "($self, *, path, format=..., events=None, first_tick=None, total_ticks=None, "
                             "tick_rate=None, duration_ms=None)",
                             binding::Borrow::exclusive, &world_record_recording},
      binding::Method<Value>{"record_checkpoint", "($self, *, path, format=..., tick=None, sim_time=None)",
                             binding::Borrow::exclusive, &world_record_checkpoint},
      binding::Method<Value>{"record_run",
                             "($self, *, id, name=None, group=None, index=None, outcome=..., storage=..., "
                             "started_at=..., ended_at=..., resume_from=None)",
                             binding::Borrow::exclusive, &world_record_run},
      binding::Method<Value>{"stop", "($self, *, grace_seconds=10)", binding::Borrow::exclusive, &world_stop},
      binding::Method<Value>{"stop_teardown_with_outcome", "($self, grace_seconds, outcome)",
                             binding::Borrow::exclusive, &world_stop_teardown_with_outcome},
  };
  // config converts the whole JSON again on every read, so changing the returned dict leaves the
  // world unchanged. port gives None while the world has no port.
  static constexpr std::array kGetters{
      binding::Getter<Value>{"dir", [](const Value& w) { return binding::path_to_pathlib(w.dir); }},
      binding::Getter<Value>{"config", [](const Value& w) { return json_to_python(w.config); }},
      binding::Getter<Value>{"name", [](const Value& w) { return world_text_property(w, "name"); }},
      binding::Getter<Value>{"description", [](const Value& w) { return world_text_property(w, "description"); }},
      binding::Getter<Value>{"api_doc_path", &world_api_doc_path},
      binding::Getter<Value>{"api", &world_api},
      binding::Getter<Value>{"scripts", [](const Value& w) { return world_config_property(w, "scripts"); }},
      binding::Getter<Value>{"renderer", [](const Value& w) { return world_config_property(w, "renderer"); }},
      binding::Getter<Value>{"runtime", [](const Value& w) { return world_config_property(w, "runtime"); }},
      binding::Getter<Value>{"run", [](const Value& w) { return world_config_property(w, "run"); }},
      binding::Getter<Value>{"run_command", [](const Value& w) { return binding::to_python(run_command_or_none(w)); }},
      binding::Getter<Value>{"replay_command",
                             [](const Value& w) { return binding::to_python(replay_command_or_none(w)); }},
      binding::Getter<Value>{"uses_run_command",
                             [](const Value& w) { return binding::to_python(world_uses_run_command(w)); }},
      binding::Getter<Value>{
          "port", [](const Value& w) { return w.port ? binding::to_python(std::uint64_t{*w.port}) : binding::none(); }},
      binding::Getter<Value>{"url", [](const Value& w) { return binding::to_python(world_url(w)); }},
      binding::Getter<Value>{"command_file", [](const Value& w) { return binding::to_python(w.command_file); }},
      binding::Getter<Value>{"log_file", [](const Value& w) { return binding::to_python(w.log_file); }},
      binding::Getter<Value>{"run_file", [](const Value& w) { return binding::to_python(w.run_file); }},
      binding::Getter<Value>{"start_command",
                             [](const Value& w) {
                               // Unlike run_command, which gives None when the world has no run
                               // command, start_command gives an empty list.
                               return binding::to_python(run_command_or_none(w).value_or(std::vector<std::string>{}));
                             }},
      binding::Getter<Value>{"start_env", &world_start_env},
  };
};

}  // namespace zorvane::python
