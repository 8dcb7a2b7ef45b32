#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::world::test {

// A tar.gz made by fixtures/craft_archive.py from entries "KIND:PATH[:DATA]".
std::string craft_archive(const std::filesystem::path& dir, const std::vector<std::string>& entries);

// Every path below `dir`, relative, sorted.
std::vector<std::string> tree(const std::filesystem::path& dir);

}  // namespace zorvane::world::test
