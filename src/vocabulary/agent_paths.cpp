/*
 * Checks an agent's paths and creates their directories, reporting every filesystem failure as
 * ProviderError Io with the operating system's text and error code.
 */
#include "vocabulary/agent_paths.hpp"

#include "util/error.hpp"
#include "vocabulary/provider_error.hpp"

#include <system_error>
#include <utility>

namespace zorvane::vocabulary {

namespace {

void create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload keeps filesystem_error from escaping; an existing directory is no
  // error, so repeated runs succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ProviderError::io(util::os_error_text(ec.value()), ec.value());
}

}  // namespace

void AgentPaths::validate() const {
  // Each name is paired with its field's address, in the order that decides which empty field is
  // reported first.
  const std::pair<const char*, const std::filesystem::path*> fields[] = {
      {"workspace_dir", &workspace_dir}, {"prompt_file", &prompt_file},       {"manifest_file", &manifest_file},
      {"session_dir", &session_dir},     {"transcript_dir", &transcript_dir}, {"runtime_dir", &runtime_dir},
      {"log_file", &log_file},           {"agent_home_dir", &agent_home_dir},
  };
  for (const auto& [name, path] : fields) {
    if (path->empty()) throw ProviderError::invalid_config(std::string(name) + " is required");
  }
}

void AgentPaths::create_dirs() const {
  validate();
  for (const auto* dir : {&workspace_dir, &session_dir, &transcript_dir, &runtime_dir, &agent_home_dir}) {
    create_dir_all(*dir);
  }
  for (const auto* file : {&prompt_file, &manifest_file, &log_file}) create_parent_dir(*file);
}

void create_parent_dir(const std::filesystem::path& path) {
  // "/" and "" throw; "notes.txt" has an empty parent and creates nothing; "/a/b/log.txt" creates
  // /a/b.
  if (path.empty() || !path.has_relative_path()) {
    throw ProviderError::invalid_config(path.string() + " has no parent directory");
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) create_dir_all(parent);
}

}  // namespace zorvane::vocabulary
