/*
 * Builds a run's identifier and directory and writes its first header into run.json. create_run
 * makes the id from the clock, a slug of the source path's last component and a fresh uuid from
 * the environment. It then picks either the caller's output directory ("durable") or one under the
 * home runs directory ("ephemeral") and passes a RunHeader to record_run. record_run checks any
 * outcome before calling update, so an invalid outcome throws before the store is touched.
 */
#include "run/create.hpp"

#include "ascii/ascii.hpp"
#include "run/paths.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <unistd.h>

#include <array>

namespace zorvane::run {

namespace fs = std::filesystem;

namespace {

// The only outcomes counted as terminal. They are matched exactly, so a different case or extra
// spaces make an outcome invalid.
constexpr std::array<std::string_view, 4> kTerminalOutcomes = {"complete", "failed", "stopped", "interrupted"};

fs::path current_dir_or_dot() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  // When the current directory cannot be read, a relative output directory is joined to "." and
  // stays relative instead of failing.
  return error ? fs::path(".") : cwd;
}

}  // namespace

bool is_terminal_outcome(std::string_view outcome) {
  for (std::string_view known : kTerminalOutcomes) {
    if (outcome == known) return true;
  }
  return false;
}

void check_terminal_outcome(std::string_view outcome) {
  if (!is_terminal_outcome(outcome)) {
    throw util::Error("invalid terminal run outcome '" + std::string(outcome) + "'");
  }
}

std::string name_slug(std::string_view name) {
  std::string slug;
  // Stays true after a dash, so a run of other bytes yields one dash. It starts false, so a
  // leading separator still emits a dash, which the trim below removes.
  bool separated = false;
  for (const char c : name) {
    if (ascii::is_alnum(c)) {
      slug.push_back(ascii::to_lower(c));
      separated = false;
    } else if (!separated) {
      // Any other byte: a multi-byte character's bytes all join one separator.
      slug.push_back('-');
      separated = true;
    }
  }
  // Example: "  My Agent #2!" builds "-my-agent-2-", with first 1 and last 10, so substr(1, 10)
  // gives "my-agent-2". "##" builds "-", finds no non-dash byte and returns empty.
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string run_slug(const fs::path& slug_source) {
  const std::string name = slug_source.filename().native();
  // "." and ".." carry no usable name, and non-UTF-8 names are refused rather than slugged byte by
  // byte. An empty file name, as for a trailing slash, slugs to empty and also falls back to
  // "world".
  if (name == "." || name == ".." || !utf8::is_valid(name)) return "world";
  std::string slug = name_slug(name);
  return slug.empty() ? "world" : slug;
}

std::string generate_run_id(const fs::path& slug_source, const RunEnvironment& env) {
  return format_id_time(env.now()) + "-" + run_slug(slug_source) + "-" + env.new_uuid();
}

CreatedRun create_run(const CreateRunOptions& options, const RunEnvironment& env) {
  CreatedRun created;
  created.id = generate_run_id(options.slug_source, env);
  if (options.output_dir) {
    // A relative output directory is anchored to the current directory at creation, so the stored
    // run_dir does not depend on later directory changes.
    created.run_dir =
        options.output_dir->is_absolute() ? *options.output_dir : current_dir_or_dot() / *options.output_dir;
    created.storage = kStorageDurable;
  } else {
    // default_run_dir may throw when the home directory cannot be found; at that point nothing has
    // been written yet.
    created.run_dir = default_run_dir(created.id);
    created.storage = kStorageEphemeral;
  }
  created.run_file = created.run_dir / "run.json";
  // A second reading of env.now(), separate from the one inside the id.
  created.started_at = format_timestamp(env.now());
  // Outcome and ended_at start empty. record_run only assigns header fields inside update, so
  // other sections of an existing run.json are left as they are.
  record_run(created.run_file, RunHeader{
                                   .id = created.id,
                                   .name = options.name,
                                   .group = options.group,
                                   .index = options.index,
                                   .outcome = {},
                                   .storage = created.storage,
                                   .started_at = created.started_at,
                                   .ended_at = {},
                                   .resume_from = options.resume_from,
                               });
  return created;
}

void record_run(const fs::path& run_file, const RunHeader& header) {
  // The check runs before update so that a bad outcome leaves the file untouched. An empty outcome
  // means the run has not ended and is not checked.
  if (!header.outcome.empty()) check_terminal_outcome(header.outcome);
  update(run_file, [&](ZorvaneRun& run, const fs::path& run_dir) {
    run.id = header.id;
    // An absent name or group keeps the stored value. The remaining fields are overwritten even
    // when empty, so an empty outcome or ended_at clears the stored one.
    if (header.name) run.name = util::trim_unicode(*header.name);
    if (header.group) run.group = util::trim_unicode(*header.group);
    run.index = header.index;
    run.outcome = header.outcome;
    run.storage = header.storage;
    run.started_at = header.started_at;
    run.ended_at = header.ended_at;
    // Stored relative to the run directory when it lies inside it. An absent resume_from clears
    // the stored value to empty text.
    run.resume_from = header.resume_from ? path_value(run_dir, *header.resume_from) : std::string();
  });
}

}  // namespace zorvane::run
