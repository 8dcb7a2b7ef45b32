#pragma once

// A provider runtime whose behaviour is written in the launch spec's command arguments,
// one word each, so that tests can make a worker do what the real runtime does or fails to do:
//   ready-after=MS     report ready after a pause (default: at once)
//   never-ready        never report ready
//   detail=TEXT        publish a start-up status detail first
//   exit-before-ready / fail-before-ready=TEXT   end (or fail) before reporting ready
//   start-fail=TEXT    the start itself fails
//   events=N           publish N events ("scripted.event", payload {"n": i}) once ready
//   exit-after-ready / fail-after-ready=TEXT     end (or fail) right after reporting ready
//   artifact=ID:TYPE:BYTES   serve one artifact; other ids get "live artifact not found"
//   ignore-shutdown    keep running after a shutdown command
//   child              start `sleep 600` in the worker's group before the ready status and
//                      publish its pid ("scripted.child", {"pid": N})
// Every command received is published as "command.received" with the command as payload; a
// send_message whose text is "burst N" publishes N more events. A shutdown ends the task.

#include "agent_runtime/worker/provider_runtime.hpp"

namespace zorvane::agent_runtime::test {

// {"claude": the scripted runtime}.
const worker::ProviderRuntimes& scripted_runtimes();

}  // namespace zorvane::agent_runtime::test
