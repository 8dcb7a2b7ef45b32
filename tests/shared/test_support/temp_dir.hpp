#pragma once

#include <filesystem>
#include <string>

namespace zorvane::test {

// A private temporary directory (mode 0700) removed with everything in it on destruction.
// Integration tests put every file, socket and HOME they use below one of these.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; fails the current test when it cannot.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace zorvane::test
