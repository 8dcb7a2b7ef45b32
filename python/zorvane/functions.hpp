/*
 * Declares the module's six free functions and kFunctions, the table that pairs each exported
 * Python name and signature text with its handler. Module initialisation builds PyMethodDef
 * entries from the table and adds each function by name. Four names begin with an underscore and
 * are exported next to the two plain ones.
 */
#pragma once

// The module's six functions, in the order they are registered.

#include "binding/classes.hpp"

#include <array>

namespace zorvane::python {

PyObject* default_system_prompt(const binding::Args& args);
PyObject* reconstructable_workspace_names(const binding::Args& args);
PyObject* record_recording(const binding::Args& args);
PyObject* register_run(const binding::Args& args);
PyObject* unregister_run(const binding::Args& args);
PyObject* session_worker_main(const binding::Args& args);

// The order of entries here is the order of registration and of __all__. Each handler reads its
// arguments by position through binding::Args, in the order its signature text lists them.
inline constexpr std::array kFunctions{
    binding::Function{"default_system_prompt", "()", &default_system_prompt},
    binding::Function{"reconstructable_workspace_names", "()", &reconstructable_workspace_names},
    binding::Function{"_record_recording",
                      "(*, run_file, path, format, replay_command, first_tick=None, total_ticks=None, "
                      "tick_rate=None, duration_ms=None)",
                      &record_recording},
    binding::Function{"_register_run", "(run_file)", &register_run},
    binding::Function{"_unregister_run", "(run_file)", &unregister_run},
    binding::Function{"_session_worker_main", "(session_id)", &session_worker_main},
};

}  // namespace zorvane::python
