#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zorvane::test {

// Sets and unsets environment variables for one test and restores every touched variable to its
// earlier value (or absence) on destruction. Tests that use it must not run threads that read the
// environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set, or unset for nothing.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { assign(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Sets the variable, or unsets it for nothing.
  ScopedEnv& assign(const std::string& name, const std::optional<std::string>& value) {
    return value ? set(name, *value) : unset(name);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) {
      return;
    }
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zorvane::test
