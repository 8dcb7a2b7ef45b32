#pragma once

// tmux and vaskel for tests (tests/multiplexer/stand_ins), first on PATH: "tmux" runs the real
// tmux on a private server of this object's own and logs each call; "vaskel" is a stand-in that
// answers the driver's commands from a state folder. The destructor ends the private tmux server
// and every process a vaskel pane started.

#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::test {

class Multiplexers {
 public:
  Multiplexers();
  ~Multiplexers();
  Multiplexers(const Multiplexers&) = delete;
  Multiplexers& operator=(const Multiplexers&) = delete;

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path tmux_socket() const { return dir_ / "tmux.sock"; }
  std::filesystem::path vaskel_dir() const { return dir_ / "vaskel"; }
  // PATH (the stand-ins first, then `path_after`), the stand-ins' variables, and TMUX unset
  // (an empty value, which tmux takes as unset).
  std::vector<std::pair<std::string, std::string>> env(const std::string& path_after) const;

  // The calls each program received, each its argument vector (tmux's without the private
  // server's options).
  std::vector<std::vector<std::string>> tmux_calls() const;
  std::vector<std::vector<std::string>> vaskel_calls() const;
  void clear_calls() const;

  // Runs the real tmux on the private server; its standard output, or nothing when it failed.
  std::optional<std::string> tmux(const std::vector<std::string>& args) const;
  // The private server's session names.
  std::vector<std::string> sessions() const;

 private:
  TempDir dir_;
};

}  // namespace zorvane::test
