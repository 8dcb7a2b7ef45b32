/*
 * Writes the two life-cycle updates of a world run into the run file through update.
 * record_world_started builds a fresh RunWorld, stores its paths relative to the run directory
 * when they lie inside it, and replaces any earlier section. record_outcome checks the outcome
 * first and then stamps the end times.
 */
#include "run/outcome.hpp"

#include "run/create.hpp"
#include "run/paths.hpp"
#include "run/store.hpp"

namespace zorvane::run {

namespace fs = std::filesystem;

void record_world_started(const fs::path& run_file, const WorldStarted& world, const RunEnvironment& env) {
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    RunWorld section;
    section.source_dir = path_value(run_dir, world.source_dir);
    // Always derived as world.toml inside the source directory; whether that file exists is not
    // checked.
    section.config = path_value(run_dir, world.source_dir / "world.toml");
    section.url = world.url;
    section.port = world.port;
    section.pid = world.pid;
    // An absent record_dir or token becomes empty text, which the record leaves out of the file.
    section.record_dir = world.record_dir ? path_value(run_dir, *world.record_dir) : std::string();
    section.spectator_token = world.spectator_token.value_or(std::string());
    section.command_file = path_value(run_dir, world.command_file);
    section.log_file = path_value(run_dir, world.log_file);
    section.command = world.command;
    section.replay_command = world.replay_command;
    section.started_at = format_timestamp(env.now());
    run.world = std::move(section);
  });
}

void record_outcome(const fs::path& run_file, const std::string& outcome, const std::string& ended_at) {
  check_terminal_outcome(outcome);
  update(run_file, [&](ZorvaneRun& run, const fs::path&) {
    // Example: after "failed", a later "stopped" keeps "failed" but still moves ended_at, while a
    // later "complete" overwrites it.
    if (outcome != "stopped" || run.outcome.empty()) run.outcome = outcome;
    run.ended_at = ended_at;
    if (run.world) run.world->ended_at = ended_at;
  });
}

}  // namespace zorvane::run
