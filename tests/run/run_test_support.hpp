#pragma once

#include "run/clock.hpp"
#include "run/record.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::run::test {

// A clock that starts at 2026-12-12T07:30:25.123Z and moves one second per reading, and UUIDs
// numbered 00000000-0000-4000-8000-000000000001, ...002, ...
RunEnvironment fixed_environment();

// The file as text; fails the test when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Copies a folder of tests/run/data into `target`.
void copy_fixture(const std::string& name, const std::filesystem::path& target);

// Compares the file with a golden file of tests/run/data byte for byte. With ZORVANE_UPDATE_GOLDEN
// set, the golden file is rewritten instead.
void expect_golden(const std::filesystem::path& file, const std::string& golden_name);

}  // namespace zorvane::run::test
