#pragma once

// An agent folder laid out as the launcher lays it out, and contexts over it.

#include "provider/common/context.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace zorvane::provider::test {

class AgentFolder {
 public:
  AgentFolder();

  const std::filesystem::path& root() const { return root_; }
  vocabulary::AgentPaths paths() const;
  AgentSettings settings() const;
  // Without a layout; with `sandboxed`, a layout for the program `guest_name` at `host_binary`.
  AgentContext context() const;
  AgentContext sandboxed(const std::string& guest_name,
                         const std::filesystem::path& host_binary = "/opt/bin/agent") const;

 private:
  zorvane::test::TempDir dir_;
  std::filesystem::path root_;
};

// The (name, value) pairs of a command's environment after `skip` leading ones.
std::vector<std::string> env_names(const EnvPairs& env);

}  // namespace zorvane::provider::test
