#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::test {

// Where this build's source tree and zorvane executable are. They are written into one
// generated file rather than onto every test file's compile line, so that a clone in another
// folder still finds its test files in the compiler cache.
const std::filesystem::path& source_dir();
const std::string& zorvane_bin();

// A path below the source tree, e.g. in_source(ZORVANE_TEST_DATA_FOLDER), which each test
// folder defines as its "data" folder relative to the tree.
std::filesystem::path in_source(std::string_view relative);
// A file of the build tree given relative to it, as the test programs' CMake files name the
// helper programs they build (e.g. in_build(ZORVANE_SCRIPTED_BIN)).
std::string in_build(std::string_view relative);

}  // namespace zorvane::test
