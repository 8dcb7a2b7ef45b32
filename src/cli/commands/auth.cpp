// `auth add|list`: Claude accounts signed in side by side, each in a profile of its own.
#include "cli/commands/auth.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/values.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "provider_auth/claude_accounts.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace zorvane::cli::commands {

namespace auth_cmd {
namespace {

using args::Arg;

// auth needs one of two subcommands. add takes a required provider, whose only allowed value is
// claude, and an optional email. list takes --json.
args::Command spec() {
  return nested_required(
      command("auth", "Manage coding-provider accounts"),
      {command("add", "Sign in and add a provider account",
               {Arg::positional("provider", "PROVIDER")
                    .as_required()
                    .with_possible_values({"claude"})
                    .with_help("Provider to sign in to"),
                text(Arg::positional("email", "EMAIL")).with_help("Email address to pre-fill in Claude's login page")}),
       command("list", "List configured provider accounts and their sign-in status",
               {Arg::flag("json").with_help("Print provider accounts as JSON")})});
}

namespace auth = provider_auth;

// Status words for the table, written with spaces. json_word gives the same three with
// underscores. A value outside the enum falls through to an empty string.
const char* table_word(auth::AccountStatus status) {
  switch (status) {
    case auth::AccountStatus::SignedIn:
      return "signed in";
    case auth::AccountStatus::SignedOut:
      return "signed out";
    case auth::AccountStatus::Unavailable:
      return "unavailable";
  }
  return "";
}

const char* json_word(auth::AccountStatus status) {
  switch (status) {
    case auth::AccountStatus::SignedIn:
      return "signed_in";
    case auth::AccountStatus::SignedOut:
      return "signed_out";
    case auth::AccountStatus::Unavailable:
      return "unavailable";
  }
  return "";
}

std::string padded(const std::string& text, std::size_t width) {
  // Padding counts characters while the width counts bytes, so every line pads the same way.
  std::size_t characters = 0;
  // A byte counts as a character unless it is a UTF-8 continuation byte (10xxxxxx). For example,
  // "café" is 5 bytes but 4 characters, so padded("café", 7) adds 3 spaces.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  // Text already at or past the width gets no padding, rather than an unsigned underflow.
  return text + std::string(width > characters ? width - characters : 0, ' ');
}

// Creates a fresh profile under the state root, runs the interactive login into it, then registers
// it. The two failures differ: a login failure removes the profile first, and a registration
// failure exits saying the profile was not added.
int add(const std::filesystem::path& state_root, const AuthAddArgs& args) {
  const std::filesystem::path profile = util::or_exit([&] { return auth::create_claude_profile(state_root); });
  print_out("Signing in to Claude\u2026\n");
  try {
    auth::run_claude_login(profile, args.email);
  } catch (const util::Error& error) {
    // Removes the profile just created, so a failed login does not leave it behind unregistered.
    try {
      auth::discard_unregistered_claude_profile(state_root, profile);
    } catch (const util::Error&) {
      // The login's failure is the one to report.
    }
    util::exit_error(error);
  }
  std::string name;
  try {
    // Returns the account name that the success line prints.
    name = auth::complete_claude_login(state_root, profile);
  } catch (const util::Error& error) {
    util::exit_error(std::string(error.what()) + "; the profile was not added");
  }
  print_out("Added Claude account \"" + name + "\".\n");
  return 0;
}

// Looks up every account's profile and status before printing anything. A lookup failure for any
// account therefore exits with no partial output.
int list(const std::filesystem::path& state_root, const AuthListArgs& args) {
  const auto accounts = util::or_exit([&] { return auth::list_accounts(state_root); });
  std::vector<std::pair<auth::ProviderAccount, auth::AccountStatus>> rows;
  for (const auto& account : accounts) {
    const auto profile = util::or_exit([&] { return auth::claude_profile_for_account(state_root, account.name); });
    rows.emplace_back(account, auth::claude_account_status(profile));
  }
  if (args.json) {
    // ordered_json keeps insertion order, so each object prints account, provider, status.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& [account, status] : rows) {
      array.push_back({{"account", account.name}, {"provider", account.provider}, {"status", json_word(status)}});
    }
    // dump throws on strings that are not valid UTF-8, and or_exit turns that into an error exit.
    print_out(util::or_exit([&] { return array.dump(2); }) + "\n");
    return 0;
  }
  // Only the table form reports an empty list in words. With --json an empty list prints as [].
  if (rows.empty()) {
    print_out("No provider accounts configured\n");
    return 0;
  }
  // The account column is at least 7 wide, the length of "ACCOUNT", and grows to the longest name
  // in bytes. For example, names "a" and "work-laptop" give 11.
  std::size_t width = 7;
  for (const auto& [account, status] : rows) width = std::max(width, account.name.size());
  // The provider column is fixed at 9, one more than "PROVIDER". Columns are separated by two
  // spaces.
  std::string table = padded("PROVIDER", 9) + "  " + padded("ACCOUNT", width) + "  STATUS\n";
  for (const auto& [account, status] : rows) {
    table += padded(account.provider, 9) + "  " + padded(account.name, width) + "  " + table_word(status) + "\n";
  }
  print_out(table);
  return 0;
}

// Anything that is not add is list, since the variant holds only those two.
int run(AuthArgs& args) {
  const auto paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  if (const auto* add_args = std::get_if<AuthAddArgs>(&args.command)) return add(paths.state_root(), *add_args);
  return list(paths.state_root(), std::get<AuthListArgs>(args.command));
}

AuthArgs read_auth(args::Matches& m) {
  // nested gives the chosen subcommand's name and its own matches.
  auto [name, sub] = nested(m);
  if (name == "add") {
    required(sub, "provider");  // "claude" is the only value the parser lets through
    return {AuthAddArgs{AuthProvider::Claude, sub.take_one("email")}};
  }
  if (name == "list") return {AuthListArgs{flag(sub, "json")}};
  // Any other name goes to unrecognized.
  unrecognized(name);
}

Invocation read(args::Matches& m) { return Invocation(read_auth(m), run); }

}  // namespace
}  // namespace auth_cmd

extern const CommandDef auth_command{auth_cmd::spec, auth_cmd::read};

}  // namespace zorvane::cli::commands
