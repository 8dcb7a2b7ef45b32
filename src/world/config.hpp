#pragma once

// The records of a world's `world.toml`, read through the generic codec from the TOML tree
// rendered as JSON. Every record reads from a table or from an array giving its values in
// declaration order (missing trailing values take the table defaults, extra ones are skipped);
// unknown keys are ignored; a TOML date-time where a record is expected reads as the record
// with every key absent.

#include "error/error.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::world {

struct ScriptsConfig {
  std::optional<std::string> api;

  bool operator==(const ScriptsConfig&) const = default;
  ZORVANE_RECORD(ScriptsConfig, ZORVANE_FIELD(api).defaulted())
};

struct RendererConfig {
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> api_version;
  std::optional<std::string> entry;
  std::optional<std::string> source;
  std::vector<std::string> capabilities;

  bool operator==(const RendererConfig&) const = default;
  ZORVANE_RECORD(RendererConfig, ZORVANE_FIELD(name).defaulted(), ZORVANE_FIELD(mode).defaulted(),
                 ZORVANE_FIELD(api_version).defaulted(), ZORVANE_FIELD(entry).defaulted(),
                 ZORVANE_FIELD(source).defaulted(), ZORVANE_FIELD(capabilities).defaulted())
};

struct SidecarConfig {
  std::optional<std::string> name;
  std::vector<std::string> command;

  bool operator==(const SidecarConfig&) const = default;
  ZORVANE_RECORD(SidecarConfig, ZORVANE_FIELD(name).defaulted(), ZORVANE_FIELD(command).defaulted())
};

struct RunConfig {
  // The world server's program, then its arguments.
  std::optional<std::vector<std::string>> command;
  std::vector<SidecarConfig> sidecar;

  bool operator==(const RunConfig&) const = default;
  ZORVANE_RECORD(RunConfig, ZORVANE_FIELD(command).defaulted(), ZORVANE_FIELD(sidecar).defaulted())
};

struct TransportConfig {
  // "http" or "dds" once trimmed and lower-cased; kept as written.
  std::optional<std::string> type;
  std::optional<std::uint16_t> domain_base;
  std::optional<std::string> network_interface;

  bool operator==(const TransportConfig&) const = default;
  ZORVANE_RECORD(TransportConfig, ZORVANE_FIELD(type).defaulted(), ZORVANE_FIELD(domain_base).defaulted(),
                 ZORVANE_FIELD(network_interface).defaulted())
};

// A world without [sandbox] reads like an empty [sandbox] table, so the dependency root's lib
// directory is on the library path in both cases.
struct SandboxConfig {
  bool enable_weaker_nested_sandbox = false;
  std::optional<std::filesystem::path> deps_root;
  bool add_deps_lib_to_library_path = true;

  bool operator==(const SandboxConfig&) const = default;
  ZORVANE_RECORD(SandboxConfig, ZORVANE_FIELD(enable_weaker_nested_sandbox).defaulted(),
                 ZORVANE_FIELD(deps_root).defaulted(), ZORVANE_FIELD(add_deps_lib_to_library_path).defaulted())
};

struct WorldConfig {
  std::string name;
  std::optional<std::string> description;
  ScriptsConfig scripts;
  RendererConfig renderer;
  RunConfig run;
  TransportConfig transport;
  SandboxConfig sandbox;

  bool operator==(const WorldConfig&) const = default;
  ZORVANE_RECORD(WorldConfig, ZORVANE_FIELD(name), ZORVANE_FIELD(description).defaulted(),
                 ZORVANE_FIELD(scripts).defaulted(), ZORVANE_FIELD(renderer).defaulted(),
                 ZORVANE_FIELD(run).defaulted(), ZORVANE_FIELD(transport).defaulted(),
                 ZORVANE_FIELD(sandbox).defaulted())
};

// Why `world.toml` could not be used. what() is the text a user sees:
//   Read     "failed to read {path}: {I/O error}"
//   Parse    "failed to parse {path}: {TOML error}" (a positioned error spans several lines)
//   Invalid  "invalid world config {path}: {message}"
class WorldConfigError : public error::Error {
 public:
  enum class Kind { Read, Parse, Invalid };

  WorldConfigError(Kind kind, const std::filesystem::path& path, const std::string& detail);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error, the TOML error or the message.
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::string detail_;
};

// Reads, maps and checks the file at `path` (relative to the current directory). Throws
// WorldConfigError; nothing is cached.
WorldConfig from_file(const std::filesystem::path& path);

// from_file on `world_dir` / "world.toml".
WorldConfig from_game_dir(const std::filesystem::path& world_dir);

// Maps and checks TOML text as read from `path` (named in errors only). Throws WorldConfigError.
WorldConfig from_text(const std::filesystem::path& path, std::string_view text);

// The first check the record fails, as its message, or nothing.
std::optional<std::string> check(const WorldConfig& config);

}  // namespace zorvane::world
