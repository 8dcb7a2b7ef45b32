/*
 * Builds replay child commands and recognises standalone recordings. expand_command fills a
 * command template with a recording path and a port, and replay_working_dir picks the child's
 * folder. probe_standalone_recording reads one block of a file and checks the HDF5 signature and
 * the marker. It then scans the printable runs for a python interpreter path to put at the head of
 * the command.
 */
#include "app/previews/recordings.hpp"

#include "ascii/ascii.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr std::array<unsigned char, 8> kHdf5Signature = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
constexpr std::string_view kMarker = "mujoco-h5-v1";
constexpr std::size_t kProbeBytes = 65536;

// The file name is lowercased first, so "Python3" matches too; the path must also name an existing
// regular file.
bool names_python(std::string_view run) {
  const fs::path candidate{std::string(run)};
  const std::string name = ascii::to_lower(candidate.filename().string());
  return name.size() >= 6 && name.starts_with("python") && util::names_regular_file(candidate);
}

std::string interpreter_in(std::string_view bytes) {
  std::size_t start = 0;
  // Runs up to i == size so the trailing run is checked too. Example: bytes
  // "\x01/usr/bin/python3\0" give the run "/usr/bin/python3", which is kept only if that file
  // exists.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    const bool printable = i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x7e;
    if (printable) continue;
    if (i - start >= 4 && names_python(bytes.substr(start, i - start)))
      return std::string(bytes.substr(start, i - start));
    start = i + 1;
  }
  return "python3";
}

}  // namespace

std::vector<std::string> expand_command(const std::vector<std::string>& command_template, const fs::path& recording,
                                        std::uint16_t port) {
  std::vector<std::string> command;
  command.reserve(command_template.size());
  // Taken by value: each element is a copy that is edited and then moved into the result.
  for (std::string element : command_template) {
    replace_all(element, "{recording}", recording.native());
    replace_all(element, "{port}", std::to_string(port));
    command.push_back(std::move(element));
  }
  return command;
}

fs::path replay_working_dir(const run_discovery::RunDetail& detail, const run::RunRecording& recording,
                            const fs::path& resolved, const fs::path& run_dir) {
  const auto& world = detail.run.world;
  if (recording.format == "h5" && world && !world->source_dir.empty() &&
      recording.replay_command == world->replay_command) {
    return world->source_dir;
  }
  return resolved.has_parent_path() ? resolved.parent_path() : run_dir;
}

std::optional<StandaloneRecording> probe_standalone_recording(const fs::path& path) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string bytes(kProbeBytes, '\0');
  ssize_t got;
  do {
    // Retried on EINTR; a short read is accepted, not looped.
    got = ::read(file.get(), bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  // Fewer than 8 bytes cannot hold the signature; a read error lands here too.
  if (got < 8) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  if (std::string_view(bytes).substr(0, 8) !=
      std::string_view(reinterpret_cast<const char*>(kHdf5Signature.data()), kHdf5Signature.size())) {
    return std::nullopt;
  }
  if (bytes.find(kMarker) == std::string::npos) return std::nullopt;
  if (!path.has_parent_path()) return std::nullopt;
  return StandaloneRecording{path,
                             path.parent_path(),
                             {interpreter_in(bytes), "-m", "zorvane.mujoco_replay", "{recording}", "--port", "{port}"}};
}

}  // namespace zorvane::app::previews
