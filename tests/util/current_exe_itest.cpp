// current_exe() in a process whose executable file was replaced or removed while it ran.
#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/path.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorvane::util {
namespace {

namespace fs = std::filesystem;

// Reads one byte at a time so nothing after the line feed is consumed; it also stops at end of
// file or on an error, returning what it has so far.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void install_probe(const fs::path& at) {
  fs::copy_file(zorvane::test::in_build(ZORVANE_CURRENT_EXE_PROBE), at, fs::copy_options::overwrite_existing);
}

TEST(CurrentExe, NamesThePathStartedFromAfterTheFileThereChanged) {
  struct Case {
    const char* name;
    const char* file;
    void (*change)(const fs::path& exe);
  };
  const Case cases[] = {
      {"unchanged", "probe", [](const fs::path&) {}},
      {"replaced by a rename, as an upgrade does", "probe",
       [](const fs::path& exe) {
         install_probe(exe.parent_path() / "next");
         fs::rename(exe.parent_path() / "next", exe);
       }},
      {"removed and written anew, as a rebuild does", "probe",
       [](const fs::path& exe) {
         fs::remove(exe);
         install_probe(exe);
       }},
      {"removed", "probe", [](const fs::path& exe) { fs::remove(exe); }},
      {"a name that really ends in the kernel's mark", "probe (deleted)", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    // The directory is made canonical so the expected text equals the fully resolved path the
    // child prints.
    const fs::path exe = fs::canonical(dir.path()) / c.file;
    install_probe(exe);
    Child child = Command(exe).set_stdin(Stdio::piped()).set_stdout(Stdio::piped()).spawn();
    // Waiting for ready makes sure the child is already running from the file before the case
    // changes it; the newline then lets it print current_exe().
    ASSERT_EQ(read_line(child.stdout_pipe().get()), "ready") << c.name;
    c.change(exe);
    write_all(child.stdin_pipe().get(), "\n");
    // In every case, the removed file included, the child must print exactly the path it was
    // started from.
    EXPECT_EQ(read_line(child.stdout_pipe().get()), exe.native()) << c.name;
    EXPECT_TRUE(child.wait().success()) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::util
