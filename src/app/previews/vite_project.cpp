/*
 * Decides whether a workspace HTML file is an entry of a Vite project, and waits for a started dev
 * server to serve it. detect walks up from the file's folder toward the app root and stops at the
 * first folder that has a package.json and either declares vite or sits beside a vite config file.
 * From that folder it derives the URL path of the entry, the project's path from the app root, and
 * the project-local vite executable. Manifests are read under a size cap before JSON parsing.
 * wait_until_ready polls both the child and its port, and stops the child on every failure.
 */
#include "app/previews/vite_project.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/percent_encode.hpp"
#include "util/whitespace.hpp"
#include "world/client.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;

// Any one of these beside a package.json makes the folder a project root, even when the manifest
// does not name vite.
constexpr std::array<std::string_view, 6> kConfigFiles = {"vite.config.ts",  "vite.config.js",  "vite.config.mts",
                                                          "vite.config.mjs", "vite.config.cts", "vite.config.cjs"};
constexpr std::chrono::seconds kDevServerReadyLimit{30};
constexpr std::chrono::milliseconds kReadyPause{150};

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Component-wise: "/a/bc" is not inside "/a/b".
bool inside(const fs::path& dir, const fs::path& root) {
  // Compares whole components: root /a/b against dir /a/bc mismatches at "b" vs "bc", so root_end
  // is not at the end and the answer is false; a dir shorter than root also fails.
  auto [root_end, dir_at] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  return root_end == root.end();
}

// "/"-separated UTF-8 text of a relative path.
std::string slash_text(const fs::path& path) {
  std::string text = utf8::lossy_path(path);
  // Separators become "/" so the text can serve as a URL path and as the project's relative root.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The manifest's bytes, read no further than one byte past the limit.
std::string read_manifest(const fs::path& path) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw util::Error("failed to read '" + utf8::lossy_path(path) + "': " + util::os_error_text(errno));
  std::string bytes;
  std::array<char, 65536> piece;
  // Reads at most limit + 1 bytes; `want` shrinks so the total never passes that. A file larger
  // than 2,097,152 bytes is caught after 2,097,153 bytes without reading the rest. EINTR retries
  // the read.
  while (bytes.size() <= kPackageManifestLimit) {
    const std::size_t want = std::min<std::size_t>(piece.size(), kPackageManifestLimit + 1 - bytes.size());
    const ssize_t got = ::read(file.get(), piece.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw util::Error("failed to read '" + utf8::lossy_path(path) + "': " + util::os_error_text(errno));
    if (got == 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(got));
  }
  // Exactly the limit is accepted; one byte more means the file is larger.
  if (bytes.size() > kPackageManifestLimit) {
    throw util::Error("package manifest '" + utf8::lossy_path(path) + "' exceeds 2 MiB");
  }
  return bytes;
}

// Whether the manifest names "vite" among its dependencies or dev dependencies.
bool declares_vite(const fs::path& manifest) {
  const std::string bytes = read_manifest(manifest);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    // The parser's own text names where the manifest went wrong.
    throw util::Error("failed to parse '" + utf8::lossy_path(manifest) + "': " + e.what());
  }
  bool named = false;
  // A missing or null member counts as no dependencies. When the top level is not an object the
  // loop breaks at once, and the check after it throws.
  for (const char* member : {"dependencies", "devDependencies"}) {
    if (!parsed.is_object()) break;
    auto found = parsed.find(member);
    if (found == parsed.end() || found->is_null()) continue;
    if (!found->is_object()) {
      throw util::Error("failed to parse '" + utf8::lossy_path(manifest) + "': " + member + " is not an object");
    }
    // Only a "vite" key counts; its version value is not read.
    named = named || found->contains("vite");
  }
  if (!parsed.is_object()) {
    throw util::Error("failed to parse '" + utf8::lossy_path(manifest) + "': the manifest is not an object");
  }
  return named;
}

bool is_vite_root(const fs::path& dir) {
  if (!is_file(dir / "package.json")) return false;
  if (declares_vite(dir / "package.json")) return true;
  return std::any_of(kConfigFiles.begin(), kConfigFiles.end(),
                     [&](std::string_view name) { return is_file(dir / name); });
}

}  // namespace

std::optional<fs::path> find_vite_executable(const fs::path& dir, const fs::path& root) {
  for (fs::path at = dir;; at = at.parent_path()) {
    // Checks `dir` first, then each parent, and stops after checking `root` or the filesystem's
    // top.
    if (is_file(at / "node_modules/.bin/vite")) return at / "node_modules/.bin/vite";
    if (at == root || at == at.parent_path()) return std::nullopt;
  }
}

std::optional<ViteProject> detect(const fs::path& root, const fs::path& file) {
  const std::string extension = file.extension().string();
  const bool html = ascii::equal_ignoring_case(extension, ".html") || ascii::equal_ignoring_case(extension, ".htm");
  // The extension is compared ignoring case, so "page.HTM" counts; it must also be valid UTF-8.
  if (!utf8::is_valid(extension) || !html) return std::nullopt;
  std::optional<fs::path> project;
  for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
    std::error_code ec;
    // Leaving `root` or meeting a non-directory ends the search with nothing, so a project is
    // never found above the app root.
    if (!fs::is_directory(dir, ec) || !inside(dir, root)) return std::nullopt;
    if (is_vite_root(dir)) {
      project = dir;
      break;
    }
    if (dir == root || dir == dir.parent_path()) return std::nullopt;
  }
  const fs::path relative = file.lexically_relative(*project);
  if (relative.empty() || *relative.begin() == "..") {
    throw util::Error("entry '" + utf8::lossy_path(file) + "' is outside Vite root '" + utf8::lossy_path(*project) +
                      "'");
  }
  // Files under the project's "public" folder are not entries.
  if (*relative.begin() == "public") return std::nullopt;
  ViteProject found;
  found.root = *project;
  const std::string relative_text = slash_text(relative);
  // Only the project's top index.html maps to "/"; "docs/index.html" becomes "/docs/index.html",
  // percent-encoded with kUrlPath.
  found.entry_path = relative_text == "index.html" ? "/" : "/" + util::percent_encode(relative_text, util::kUrlPath);
  const fs::path from_root = project->lexically_relative(root);
  // Example: root /w and project /w/site give "site". A project equal to root gives "." and so "".
  // An empty result, meaning the two paths cannot be related lexically, falls back to the
  // project's own path.
  found.relative_root = from_root.empty() ? slash_text(*project) : (from_root == "." ? "" : slash_text(from_root));
  // May be absent; the project is still returned, and callers decide what a missing executable
  // means.
  found.vite = find_vite_executable(*project, root);
  return found;
}

std::string startup_error(const std::string& message, const ManagedChild& child) {
  const std::string tail = child.log_tail(kStartupLogShown);
  const std::string_view trimmed = util::trim_unicode(tail);
  // A blank or whitespace-only log adds nothing to the message.
  if (trimmed.empty()) return message;
  return message + "\n\n" + std::string(trimmed);
}

void wait_until_ready(ManagedChild& child, std::uint16_t port, const std::string& entry_path) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kDevServerReadyLimit;
  // Stops the child with a 500 ms grace before reading the log's end into the thrown message.
  auto fail = [&child](const std::string& message) {
    child.stop(std::chrono::milliseconds(500));
    throw util::Error(startup_error(message, child));
  };
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) fail("Vite did not serve " + entry_path + " within 30 seconds");
    std::optional<util::ExitStatus> ended;
    try {
      // A failure to poll the child stops it and rethrows the original error, with no log tail
      // added.
      ended = child.try_wait();
    } catch (const util::Error&) {
      child.stop(std::chrono::milliseconds(500));
      throw;
    }
    if (ended) fail("Vite exited before the preview became ready (" + ended->to_string() + ")");
    // At least 1 ms, so a request made just before the deadline still gets a timeout above zero.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(1));
    try {
      const world::WorldReply reply = world::request("GET", port, entry_path, {}, {}, left);
      // 2xx and 3xx count as ready; 4xx and 5xx answers keep polling until the deadline.
      if (reply.status >= 200 && reply.status <= 399) return;
    } catch (const util::Error&) {
      // Not listening yet: try again.
    }
    std::this_thread::sleep_for(kReadyPause);
  }
}

}  // namespace zorvane::app::previews
