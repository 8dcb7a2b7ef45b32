// world.toml as the world run reads it: any text gives a configuration or a WorldConfigError, never
// anything else. An accepted configuration passes its own check, and written through the record
// layer it reads back as the same configuration and writes as the same text.

#include "json/codec.hpp"
#include "world/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = zorvane::json;
  namespace world = zorvane::world;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  world::WorldConfig config;
  try {
    config = world::from_text("world.toml", text);
  } catch (const world::WorldConfigError& error) {
    if (std::string_view(error.what()).empty()) std::abort();
    return 0;
  }
  if (world::check(config)) std::abort();
  const std::string written = json::to_compact(config);
  const world::WorldConfig again = json::decode<world::WorldConfig>(written);
  if (!(again == config) || json::to_compact(again) != written) std::abort();
  return 0;
}
