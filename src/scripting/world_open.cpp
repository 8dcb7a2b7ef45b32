/*
 * Builds an unstarted HostedWorld from what a script names. It resolves the world directory, then
 * reads world.toml twice. The first read fills the typed world_config. The second parses the file
 * with toml++, renders it to JSON and fills config. Every library failure is rethrown as
 * util::Error, so callers see one exception type.
 */
#include "scripting/world_open.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"
#include "world/source.hpp"
#include "world/toml_json.hpp"

#include <toml++/toml.h>

namespace zorvane::scripting {

world_lifecycle::HostedWorld open_world(const std::filesystem::path& source) {
  world_lifecycle::HostedWorld world;
  world::NoopWorldSourceReporter quiet;
  try {
    // The reporter does nothing, so resolution reports no progress to the script.
    world.dir = world::resolve_source_with_reporter(source.string(), quiet).dir;
  } catch (const world::WorldSourceError& e) {
    throw util::Error(std::string("failed to resolve world source: ") + e.what());
  }
  const std::filesystem::path world_toml = world.dir / "world.toml";
  // Checked before from_file, so a missing file gets this message rather than the configuration's
  // own error.
  if (!util::names_regular_file(world_toml)) {
    throw util::Error("world directory must contain world.toml: " + world.dir.string());
  }
  try {
    world.world_config = world::from_file(world_toml);
  } catch (const world::WorldConfigError& e) {
    throw util::Error(e.what());
  }
  // An I/O error is its own text.
  const std::string text = util::read_file(world_toml);
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {  // toml++ reports syntax errors by exception
    throw util::Error("failed to parse " + world_toml.string() + ": " + std::string(e.description()));
  }
  try {
    world.config = nlohmann::json::parse(world::TomlJson::render(document).text());
  } catch (const nlohmann::json::exception& e) {  // the rendering is ours, but its reader is nlohmann's
    throw util::Error("failed to convert " + world_toml.string() + " to JSON: " + e.what());
  }
  return world;
}

}  // namespace zorvane::scripting
