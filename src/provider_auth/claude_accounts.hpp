#pragma once

// Claude account profiles: one private Claude configuration folder per signed-in account under
// `<state root>/provider-auth/claude`, registered under the account's e-mail address. Every
// failure is thrown as util::Error with the message for the user.

#include "json/record.hpp"
#include "provider/installation/resolution.hpp"
#include "util/process.hpp"
#include "vocabulary/install_policy.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::provider_auth {

using namespace std::chrono_literals;

// The account file ".zorvane-account.json" of a registered profile.
struct ProviderAccount {
  std::string provider;
  std::string name;
  bool operator==(const ProviderAccount&) const = default;
  ZORVANE_RECORD(ProviderAccount, ZORVANE_FIELD(provider), ZORVANE_FIELD(name))
};

// The standard output of `claude auth status --json`.
struct ClaudeAuthStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> subscription_type;
  ZORVANE_RECORD(ClaudeAuthStatus, ZORVANE_FIELD_AS(logged_in, "loggedIn"), ZORVANE_FIELD(email),
                 ZORVANE_FIELD_AS(subscription_type, "subscriptionType"))
};

enum class AccountStatus : std::uint8_t { SignedIn, SignedOut, Unavailable };
ZORVANE_ENUM(AccountStatus, "signed_in", "signed_out", "unavailable")

// Bounds of the Claude program's runs; tests pass short ones.
struct ClaudeRunLimits {
  provider::installation::ResolveOptions resolve;
  std::chrono::milliseconds login = 15min;
  std::chrono::milliseconds status = 30s;
};

// "<state root>/provider-auth/claude".
std::filesystem::path claude_accounts_dir(const std::filesystem::path& state_root);

// The Claude program, found (or installed, as `policy` allows); failures read "failed to resolve
// Claude CLI: {}".
std::filesystem::path resolve_claude_binary(vocabulary::InstallPolicy policy, const ClaudeRunLimits& limits = {});

// The program with CLAUDE_CONFIG_DIR set to the profile and the user's own credential and
// back-end variables removed.
util::Command isolated_claude_command(const std::filesystem::path& program, const std::filesystem::path& profile);

// A new, empty profile folder (0700, in the accounts folder made 0700).
std::filesystem::path create_claude_profile(const std::filesystem::path& state_root);

// The program's interactive login in the profile (the terminal's streams), at most
// `limits.login`.
void run_claude_login(const std::filesystem::path& profile, const std::optional<std::string>& email,
                      const ClaudeRunLimits& limits = {});

ClaudeAuthStatus read_claude_auth_status(const std::filesystem::path& profile, const ClaudeRunLimits& limits = {});
std::string claude_identity(const std::filesystem::path& profile, const ClaudeRunLimits& limits = {});
void validate_authenticated_email(const std::string& email);

// Registers the signed-in profile under its address and yields the name; on failure the profile
// is discarded.
std::string complete_claude_login(const std::filesystem::path& state_root, const std::filesystem::path& profile,
                                  const ClaudeRunLimits& limits = {});
void register_claude_profile(const std::filesystem::path& profile, const std::string& name);
void discard_unregistered_claude_profile(const std::filesystem::path& state_root, const std::filesystem::path& profile);

// Registered accounts with their profiles, sorted by provider and then name (bytes).
std::vector<std::pair<ProviderAccount, std::filesystem::path>> list_claude_profiles(
    const std::filesystem::path& state_root);
std::vector<ProviderAccount> list_accounts(const std::filesystem::path& state_root);
std::filesystem::path claude_profile_for_account(const std::filesystem::path& state_root, const std::string& name);

// Never fails: any failure to ask is Unavailable.
AccountStatus claude_account_status(const std::filesystem::path& profile, const ClaudeRunLimits& limits = {});

}  // namespace zorvane::provider_auth
