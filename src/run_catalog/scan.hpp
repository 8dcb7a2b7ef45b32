#pragma once

#include "json/codec.hpp"
#include "run_catalog/run_row.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::run_catalog {

inline constexpr std::string_view kRunSchema = "zorvane.run";

// The part of run.json a scan reads; every key may be missing.
struct ManifestSummary {
  std::string schema;
  std::uint32_t schema_version = 0;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> outcome;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;

  ZORVANE_RECORD(ManifestSummary, ZORVANE_FIELD(schema).defaulted(), ZORVANE_FIELD(schema_version).defaulted(),
                 ZORVANE_FIELD(id).defaulted(), ZORVANE_FIELD(name), ZORVANE_FIELD(group), ZORVANE_FIELD(outcome),
                 ZORVANE_FIELD(started_at), ZORVANE_FIELD(ended_at))
};

// Reads run.json text: one JSON object. Throws json::DecodeError.
ManifestSummary parse_manifest(std::string_view text);

// One problem met by a scan: the file or folder concerned and the message.
struct InvalidManifest {
  std::string path;
  std::string error;

  bool operator==(const InvalidManifest&) const = default;
};

// The result of walking one root.
struct RootScan {
  std::string root_path;
  // Locators of every run directory found, valid or not, in the order found.
  std::vector<std::string> seen;
  // Valid runs in ascending byte order of their locators.
  std::vector<RunRow> runs;
  std::vector<InvalidManifest> invalid;
  // Every folder under the root was examined; only then are missing runs swept.
  bool complete = true;
};

struct ScanReport {
  std::vector<InvalidManifest> invalid;
  std::size_t indexed = 0;
  std::size_t removed = 0;
};

// Walks one root (its stored text) for run directories. Never fails: problems become
// `invalid` entries and may leave the scan incomplete.
RootScan scan_root(const std::string& root);

}  // namespace zorvane::run_catalog
