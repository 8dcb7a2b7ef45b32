#pragma once

// One file of a table compiled into the program (cmake/embed_table.cmake).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvane::app::assets {

struct EmbeddedFile {
  std::string_view path;  // relative to the table's folder, "/"-separated
  std::array<std::uint8_t, 32> sha256{};
  std::string_view data;
};

// The browser UI, served at the app's root.
std::span<const EmbeddedFile> ui_files();
// The replay player, served under each replay session's path.
std::span<const EmbeddedFile> replay_files();

// The entry whose path equals `path` byte for byte once every "\" is made "/"; nothing else is
// normalised (no case folding, no "." or "..", no leading "/" removed).
const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace zorvane::app::assets
