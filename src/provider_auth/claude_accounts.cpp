/*
 * Manages per-account Claude configuration folders. A login runs create_claude_profile, then
 * run_claude_login with the Claude program confined to that folder by isolated_claude_command,
 * then complete_claude_login. complete_claude_login asks the program for the signed-in e-mail,
 * refuses a name already registered and writes the account file; any failure there deletes the
 * unregistered folder. A folder counts as an account only once it holds that account file.
 * list_claude_profiles reads these files back to list accounts, find one by name, or check its
 * sign-in state.
 */
#include "provider_auth/claude_accounts.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvane::provider_auth {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAccountFile = ".zorvane-account.json";
constexpr const char* kProfilePrefix = ".profile-";

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

void set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw util::IoError::last_os_error();
}

}  // namespace

fs::path claude_accounts_dir(const fs::path& state_root) { return state_root / "provider-auth" / "claude"; }

fs::path resolve_claude_binary(vocabulary::InstallPolicy policy, const ClaudeRunLimits& limits) {
  try {
    return provider::installation::resolve_provider_binary("claude", std::nullopt, std::nullopt, policy, limits.resolve)
        .path;
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to resolve Claude CLI: ") + error.what());
  }
}

util::Command isolated_claude_command(const fs::path& program, const fs::path& profile) {
  util::Command command(program);
  command.env("CLAUDE_CONFIG_DIR", profile.string());
  // Each name is dropped from the child's environment, so the run depends on the profile folder
  // and not on whatever the calling shell exports.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_OAUTH_TOKEN",
                           "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "CLAUDE_CODE_OAUTH_SCOPES",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_VERTEX"}) {
    command.env_remove(name);
  }
  return command;
}

fs::path create_claude_profile(const fs::path& state_root) {
  const fs::path accounts = claude_accounts_dir(state_root);
  // A fresh UUID under the ".profile-" prefix gives each attempt its own folder;
  // discard_unregistered_claude_profile later requires that prefix before deleting.
  const fs::path profile = accounts / (kProfilePrefix + util::new_uuid());
  try {
    util::create_dir_all(profile);
    // Modes are set after creation, which also narrows the accounts folder when it already existed
    // with wider permissions.
    set_mode(profile, 0700);
    set_mode(accounts, 0700);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to prepare Claude account profile: ") + error.what());
  }
  return profile;
}

void run_claude_login(const fs::path& profile, const std::optional<std::string>& email, const ClaudeRunLimits& limits) {
  // Login may install the program as the Prompt policy allows, whereas status checks use Never and
  // only find an existing one.
  const fs::path program = resolve_claude_binary(vocabulary::InstallPolicy::Prompt, limits);
  util::Command command = isolated_claude_command(program, profile);
  command.args({"auth", "login", "--claudeai"});
  if (email) command.args({"--email", *email});
  std::optional<util::Child> child;
  try {
    // Same process group as ours: Ctrl+C on the terminal reaches the login too.
    child.emplace(command.spawn());
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to start Claude CLI: ") + error.what());
  }
  util::ExitStatus status(0);
  try {
    status = child->wait_within(limits.login);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("Claude login failed: ") + error.what());
  }
  if (!status.success()) throw util::Error("Claude login exited with " + status.to_string());
}

ClaudeAuthStatus read_claude_auth_status(const fs::path& profile, const ClaudeRunLimits& limits) {
  const fs::path program = resolve_claude_binary(vocabulary::InstallPolicy::Never, limits);
  util::Command command = isolated_claude_command(program, profile);
  command.args({"auth", "status", "--json"});
  util::Output output{util::ExitStatus(0), {}, {}};
  try {
    output = command.output_within(limits.status);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to inspect Claude authentication: ") + error.what());
  }
  try {
    // Only standard output is decoded; a response that does not fit ClaudeAuthStatus becomes a
    // user-facing error.
    return json::decode<ClaudeAuthStatus>(output.stdout_data);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid response from `claude auth status --json`: ") + error.what());
  }
}

// Accepts text of at most 254 bytes with exactly one "@" that is neither first nor last, and only
// printable ASCII without spaces: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
void validate_authenticated_email(const std::string& email) {
  const auto at = email.find('@');
  const bool printable = std::all_of(email.begin(), email.end(), [](char c) { return c >= 33 && c <= 126; });
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string::npos || !printable) {
    throw util::Error("Claude auth status reported an invalid signed-in email");
  }
}

std::string claude_identity(const fs::path& profile, const ClaudeRunLimits& limits) {
  const ClaudeAuthStatus status = read_claude_auth_status(profile, limits);
  // Both checks come before the address is used as an account name, so a signed-out profile or a
  // missing address never gets registered.
  if (!status.logged_in) throw util::Error("Claude account is not signed in");
  if (!status.email) throw util::Error("Claude auth status did not report the signed-in email");
  validate_authenticated_email(*status.email);
  return *status.email;
}

std::string complete_claude_login(const fs::path& state_root, const fs::path& profile, const ClaudeRunLimits& limits) {
  try {
    const std::string name = claude_identity(profile, limits);
    // An address already registered in another profile is refused before this profile gets its
    // account file.
    for (const auto& [account, dir] : list_claude_profiles(state_root)) {
      if (account.name == name) throw util::Error("Claude account " + quoted(name) + " already exists");
    }
    register_claude_profile(profile, name);
    return name;
  } catch (const util::Error&) {
    // Any util::Error from the identity check, the duplicate check or registration leads here. The
    // unregistered folder is removed before the original error continues.
    try {
      discard_unregistered_claude_profile(state_root, profile);
    } catch (const util::Error&) {
      // The first failure is the one the user needs.
    }
    throw;
  }
}

void register_claude_profile(const fs::path& profile, const std::string& name) {
  std::string text;
  try {
    text = json::to_pretty(ProviderAccount{"claude", name});
  } catch (const json::EncodeError& error) {
    throw util::Error(std::string("failed to encode account metadata: ") + error.what());
  }
  const fs::path file = profile / kAccountFile;
  // O_EXCL limits registration to once per profile: an existing file, or a link in its place,
  // fails the open, and EEXIST is reported as a duplicate account.
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) throw util::Error("Claude account " + quoted(name) + " already exists");
    throw util::Error("failed to register Claude account " + quoted(name) + ": " + util::os_error_text(errno));
  }
  try {
    util::write_all(fd.get(), text + "\n");
    if (::fsync(fd.get()) != 0) throw util::IoError::last_os_error();
  } catch (const util::IoError& error) {
    // The descriptor is closed and the partial file unlinked, so the folder is left without an
    // account file and can still be discarded as unregistered.
    fd.reset();
    ::unlink(file.c_str());
    throw util::Error("failed to register Claude account " + quoted(name) + ": " + error.what());
  }
}

void discard_unregistered_claude_profile(const fs::path& state_root, const fs::path& profile) {
  const fs::path accounts = claude_accounts_dir(state_root);
  const std::string name = profile.filename().native();
  struct stat info;
  // Any lstat failure other than ENOENT also counts as registered, so a file that cannot be
  // checked blocks removal.
  const bool registered = ::lstat((profile / kAccountFile).c_str(), &info) == 0 || errno != ENOENT;
  // Deletion is limited to a direct child of the accounts folder whose name carries the profile
  // prefix. The comparison is on path text, so an equivalent path spelled differently is refused.
  if (profile.parent_path() != accounts || !name.starts_with(kProfilePrefix) || registered) {
    throw util::Error("refusing to remove a registered or unrecognized Claude profile");
  }
  std::error_code error;
  fs::remove_all(profile, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw util::Error("failed to remove incomplete Claude profile " + profile.string() + ": " +
                      util::os_error_text(error.value()));
  }
}

std::vector<std::pair<ProviderAccount, fs::path>> list_claude_profiles(const fs::path& state_root) {
  const fs::path accounts = claude_accounts_dir(state_root);
  std::vector<std::pair<ProviderAccount, fs::path>> found;
  std::error_code error;
  fs::directory_iterator entries(accounts, error);
  // No accounts folder yet means no accounts, not an error.
  if (error == std::errc::no_such_file_or_directory) return found;
  if (error) {
    throw util::Error("failed to read provider accounts from " + accounts.string() + ": " +
                      util::os_error_text(error.value()));
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) throw util::Error("failed to read provider account: " + util::os_error_text(error.value()));
    // symlink_status does not follow links, so a link to a folder is skipped instead of being read
    // as a profile.
    const fs::file_status status = entries->symlink_status(error);
    if (error) throw util::Error("failed to inspect provider account: " + util::os_error_text(error.value()));
    if (status.type() != fs::file_type::directory) continue;
    const fs::path file = entries->path() / kAccountFile;
    std::optional<std::string> text;
    try {
      text = util::read_file_if_exists(file);
    } catch (const util::IoError& failure) {
      throw util::Error("failed to read provider account metadata from " + file.string() + ": " + failure.what());
    }
    // A folder without an account file is an unfinished login and is not listed.
    if (!text) continue;
    ProviderAccount account;
    try {
      account = json::decode<ProviderAccount>(*text);
    } catch (const json::DecodeError& failure) {
      throw util::Error("invalid provider account metadata in " + file.string() + ": " + failure.what());
    }
    if (account.provider != "claude") {
      throw util::Error("provider account metadata has an unexpected provider in " + file.string());
    }
    found.emplace_back(std::move(account), entries->path());
  }
  // An error from the last increment is caught here if the loop has already ended.
  if (error) throw util::Error("failed to read provider account: " + util::os_error_text(error.value()));
  // The check above makes every provider "claude", so the order is by name in byte order;
  // stable_sort keeps directory order among equal names.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.provider, a.first.name) < std::tie(b.first.provider, b.first.name);
  });
  return found;
}

std::vector<ProviderAccount> list_accounts(const fs::path& state_root) {
  std::vector<ProviderAccount> accounts;
  for (auto& [account, profile] : list_claude_profiles(state_root)) accounts.push_back(std::move(account));
  return accounts;
}

fs::path claude_profile_for_account(const fs::path& state_root, const std::string& name) {
  std::vector<fs::path> matches;
  for (const auto& [account, profile] : list_claude_profiles(state_root)) {
    if (account.name == name) matches.push_back(profile);
  }
  if (matches.empty()) throw util::Error("Claude account " + quoted(name) + " is not configured");
  // Two folders registered under one name make the lookup ambiguous, so it fails instead of
  // picking one.
  if (matches.size() > 1) throw util::Error("multiple Claude profiles are registered as " + quoted(name));
  return matches.front();
}

AccountStatus claude_account_status(const fs::path& profile, const ClaudeRunLimits& limits) {
  try {
    // Any util::Error maps to Unavailable, including a missing program, since status checks never
    // install.
    return read_claude_auth_status(profile, limits).logged_in ? AccountStatus::SignedIn : AccountStatus::SignedOut;
  } catch (const util::Error&) {
    return AccountStatus::Unavailable;
  }
}

}  // namespace zorvane::provider_auth
