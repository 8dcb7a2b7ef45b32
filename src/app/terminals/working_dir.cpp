/*
 * Turns a requested terminal directory into a canonical path inside the app root, or into the
 * status and message to refuse with. Containment is checked only after canonicalizing, so links
 * are resolved before it is judged.
 */
#include "app/terminals/working_dir.hpp"

#include "util/error.hpp"
#include "util/no_follow.hpp"

#include <system_error>

namespace zorvane::app::terminals {

namespace stdfs = std::filesystem;

std::variant<stdfs::path, CwdRefusal> resolve_cwd(const stdfs::path& root, const std::optional<std::string>& cwd) {
  stdfs::path wanted = root;
  if (cwd && !cwd->empty()) {
    const stdfs::path given(*cwd);
    wanted = given.is_absolute() ? given : root / given;
  }
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(wanted, ec);
  if (ec)
    return CwdRefusal{http::Status::bad_request, "invalid terminal directory: " + util::os_error_text(ec.value())};
  // Judged on the canonical path, so a relative "../x" or a link whose target leaves the root is
  // refused here with 403.
  if (!util::relative_below(root, canonical)) {
    return CwdRefusal{http::Status::forbidden, "terminal directory must be inside the app root"};
  }
  return canonical;
}

}  // namespace zorvane::app::terminals
