/*
 * Records for auth. add holds the provider, Claude being the only one, and an optional email. list
 * holds the json switch. AuthArgs carries exactly one of them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zorvane::cli::commands {

enum class AuthProvider : std::uint8_t { Claude };
struct AuthAddArgs {
  AuthProvider provider = AuthProvider::Claude;
  std::optional<std::string> email;
  bool operator==(const AuthAddArgs&) const = default;
};
struct AuthListArgs {
  bool json = false;
  bool operator==(const AuthListArgs&) const = default;
};
struct AuthArgs {
  std::variant<AuthAddArgs, AuthListArgs> command;
  bool operator==(const AuthArgs&) const = default;
};

}  // namespace zorvane::cli::commands
