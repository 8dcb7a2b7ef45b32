/*
 * Validates a run registration and builds its descriptor. The id and the path's shape are checked
 * first. Then the run file is resolved to its canonical path and loaded to confirm its schema and
 * id. Last, the optional parent is resolved and named by its active run id. Every failure is a
 * util::Error with its own text.
 */
#include "daemon/run_service/registration.hpp"

#include "daemon/catalog/active_run_registry.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "run/store.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

namespace zorvane::daemon::run_service {

namespace fs = std::filesystem;

namespace {

bool names_run_json(const fs::path& path) { return path.filename() == "run.json"; }

// Appends the OS error text to `what`, so callers pass a prefix that ends in ": ".
fs::path canonical_or_throw(const fs::path& path, const char* what) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) throw util::Error(std::string(what) + util::os_error_text(error.value()));
  return canonical;
}

}  // namespace

daemon_api::protocol::RunDescriptor check_registration(const daemon_api::protocol::RegisterRunRequest& request) {
  if (util::is_blank(request.id)) throw util::Error("run id must not be empty");
  // Refused before the file system is consulted.
  if (!request.run_file.is_absolute() || !names_run_json(request.run_file)) {
    throw util::Error("run file must be an absolute path ending in run.json");
  }
  const fs::path run_file = canonical_or_throw(request.run_file, "failed to resolve run manifest: ");
  const run::ZorvaneRun loaded = run::load(run_file);
  if (loaded.schema != "zorvane.run" || loaded.id != request.id) {
    throw util::Error("run file identity does not match the registration");
  }

  daemon_api::protocol::RunDescriptor descriptor;
  // The active run id comes from the canonical path, so different spellings of one file give the
  // same id.
  descriptor.active_run_id = daemon_api::protocol::active_run_id_for_file(run_file);
  descriptor.id = request.id;
  descriptor.run_file = utf8::lossy(run_file.native());
  descriptor.target = request.target;

  if (request.parent_run_file) {
    // Relative parents resolve against the daemon's working directory.
    const fs::path parent = canonical_or_throw(*request.parent_run_file, "failed to resolve parent run manifest: ");
    if (!names_run_json(parent)) throw util::Error("parent run file must end in run.json");
    std::string parent_id = daemon_api::protocol::active_run_id_for_file(parent);
    // Both ids come from canonical paths, so a parent that is the same file under another spelling
    // is still refused. The parent's contents are never loaded.
    if (parent_id == descriptor.active_run_id) throw util::Error("a run cannot be its own parent");
    descriptor.parent_active_run_id = std::move(parent_id);
  }
  return descriptor;
}

}  // namespace zorvane::daemon::run_service
