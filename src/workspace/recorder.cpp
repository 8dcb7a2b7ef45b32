/*
 * Runs one background thread per agent. It rescans the source folder, diffs the result against the
 * last recorded FileStates and appends each difference as one JSON line to the events file. A
 * change watcher drives the rescans, with a forced rescan after reconcile_interval of quiet; a
 * fixed poll_interval takes over when the watcher cannot be made or disconnects. The thread and
 * its handle share only an atomic stop flag, and once it is set the thread makes one last rescan.
 */
#include "workspace/recorder.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/thread.hpp"
#include "util/time.hpp"
#include "workspace/scan.hpp"
#include "workspace/workspace_watcher.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zorvane::workspace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Bounds each watcher wait, so a set stop flag is seen within about 250 ms.
constexpr milliseconds kWaitTimeout{250};
constexpr milliseconds kSettle{50};

// An unset variable, or text parse_interval_value refuses, keeps the fallback: "+200" gives 200,
// while "0" or "2s" give the fallback.
std::uint64_t interval_from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  return parse_interval_value(value).value_or(fallback);
}

fs::path absolute_lexically(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : absolute;
}

class Recorder {
 public:
  Recorder(WorkspaceRecorderConfig config, std::shared_ptr<std::atomic<bool>> stop_flag)
      : config_(std::move(config)), options_(scan_options(config_)), stop_flag_(std::move(stop_flag)) {}

  void run() {
    std::unique_ptr<ChangeWatcher> watcher;
    try {
      watcher = std::make_unique<NotifyChangeWatcher>(config_.source_dir, config_.watcher_factory);
    } catch (const std::exception& e) {  // notify::WatchError, or whatever a factory throws
      std::fprintf(stderr, "Warning: workspace watcher unavailable, using polling: %s\n", e.what());
      scan_dir(options_, state_, &cache_);  // no snapshot in this mode; a failure leaves the map empty
      poll();
      return;
    }
    // A failed first scan clears both, so the first later rescan reports every file as an upsert,
    // not flagged initial.
    if (const auto failure = scan_dir(options_, state_, &cache_)) {
      std::fprintf(stderr, "Warning: workspace recorder initial scan failed: %s\n", failure->c_str());
      state_.clear();
      cache_ = DigestCache();
    } else {
      try {
        // The initial snapshot is the diff from an empty map: every file as an upsert.
        append_event(config_, true, diff_states({}, state_));
      } catch (const util::IoError&) {
        // The snapshot is lost; later events still carry what changes.
      }
    }
    auto last_update = std::chrono::steady_clock::now();
    while (!stop_flag_->load()) {
      const WaitOutcome outcome = watcher->wait(kWaitTimeout, kSettle);
      // A disconnected watcher falls back to polling; state_ and cache_ carry over.
      if (outcome == WaitOutcome::Disconnected) {
        watcher.reset();
        poll();
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      // A timeout alone does not rescan; with the 30 s default, a quiet workspace is still
      // rescanned every 30 s.
      if (outcome == WaitOutcome::Changed || now - last_update >= config_.reconcile_interval) {
        update();
        last_update = std::chrono::steady_clock::now();
      }
    }
    // One last rescan after the stop flag, so changes made before stop() are recorded.
    update();
  }

 private:
  void poll() {
    while (!stop_flag_->load()) {
      // Sleeps before each rescan, so the stop flag is seen only after a full poll_interval.
      std::this_thread::sleep_for(config_.poll_interval);
      update();
    }
    update();
  }

  // The paths were made absolute once, and files unchanged since the last scan are not read again.
  void update() { update_recording(config_, options_, state_, cache_); }

  WorkspaceRecorderConfig config_;
  ScanOptions options_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  FileStates state_;
  DigestCache cache_;
};

}  // namespace

// The recorder's own files are left out of the scan when they lie inside the source folder;
// else every event written would cause another.
ScanOptions scan_options(const WorkspaceRecorderConfig& config) {
  ScanOptions options{config.source_dir, config.blob_dir, {}, {}};
  // Both sides go through absolute_lexically, so a relative source folder and an absolute events
  // path can still be compared.
  const fs::path source = absolute_lexically(config.source_dir);
  options.skip_file = relative_inside(source, absolute_lexically(config.events_file)).value_or("");
  options.skip_dir = relative_inside(source, absolute_lexically(config.blob_dir)).value_or("");
  return options;
}

struct RecorderStart {
  static WorkspaceRecorderHandle make(std::shared_ptr<std::atomic<bool>> flag, std::thread thread) {
    return WorkspaceRecorderHandle(std::move(flag), std::move(thread));
  }
};

// Example: "+42" gives 42; "", "+", "++5", "-3", "1.5" and "000" give nothing. The check before
// each step refuses any value past 2^64 − 1, so "18446744073709551616" gives nothing rather than
// wrapping.
std::optional<std::uint64_t> parse_interval_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

WorkspaceRecorderConfig WorkspaceRecorderConfig::for_workspace(std::string agent_id, std::string agent_name,
                                                               fs::path source_dir, const fs::path& record_dir) {
  WorkspaceRecorderConfig config;
  config.agent_id = std::move(agent_id);
  config.agent_name = std::move(agent_name);
  config.source_dir = std::move(source_dir);
  config.events_file = record_dir / kEventsFileName;
  config.blob_dir = record_dir / kBlobDirName;
  // Durations past what the clock can hold are capped: "no upper bound" in practice.
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // kMaxMs is the int64 nanosecond limit in milliseconds, 9223372036854. The seconds are capped at
  // a thousandth of it before multiplying by 1000, so neither product overflows.
  config.poll_interval = milliseconds(std::min(interval_from_env("ZORVANE_WORKSPACE_RECORD_POLL_MS", 500), kMaxMs));
  config.reconcile_interval =
      milliseconds(std::min(interval_from_env("ZORVANE_WORKSPACE_RECONCILE_SECONDS", 30), kMaxMs / 1000) * 1000);
  return config;
}

// Detaches instead of joining, so dropping the handle never blocks; a moved-from handle has no
// flag and no joinable thread.
WorkspaceRecorderHandle::~WorkspaceRecorderHandle() {
  if (stop_flag_) stop_flag_->store(true);
  if (thread_.joinable()) thread_.detach();
}

void WorkspaceRecorderHandle::stop() && {
  stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

void append_event(const WorkspaceRecorderConfig& config, bool initial, const std::vector<WorkspaceChange>& changes) {
  if (changes.empty()) return;
  WorkspaceEvent event;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Whole seconds and the nanosecond remainder are converted apart to keep precision in the
  // double: 1,500,000,000 ns gives 1 + 0.5 = 1.5. A clock before the epoch gives 0.
  event.wall_time =
      ns < 0 ? 0.0 : static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  event.time = util::format_rfc3339(util::now_ms(), util::TimePrecision::Millis);
  event.agent_id = config.agent_id;
  event.agent_name = config.agent_name;
  event.initial = initial;
  event.changes = changes;
  std::string line;
  try {
    line = json::to_compact(event);
  } catch (const json::EncodeError& e) {
    // Encoding errors become IoError, the only type callers of append_event catch.
    throw util::IoError(util::IoErrorKind::InvalidData, e.what());
  }
  line.push_back('\n');
  if (config.events_file.has_parent_path()) util::create_dir_all(config.events_file.parent_path());
  // Opened per event with O_APPEND, so each line goes at the end even if the file grew meanwhile;
  // 0666 is narrowed by the umask.
  util::UniqueFd fd(::open(config.events_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw util::IoError::last_os_error();
  util::write_all(fd.get(), line);
}

bool update_recording(const WorkspaceRecorderConfig& config, FileStates& state) {
  // A fresh cache each call, so every file's contents are read again.
  DigestCache none;
  return update_recording(config, scan_options(config), state, none);
}

bool update_recording(const WorkspaceRecorderConfig& config, const ScanOptions& options, FileStates& state,
                      DigestCache& cache) {
  FileStates fresh;
  // The cache holds only digests of contents, right whatever becomes of the event.
  if (scan_dir(options, fresh, &cache)) return false;
  try {
    append_event(config, false, diff_states(state, fresh));
  } catch (const util::IoError&) {
    return true;  // the state stays, so the next event carries these changes
  }
  state = std::move(fresh);
  return true;
}

std::variant<WorkspaceRecorderHandle, std::string> start_workspace_recorder(WorkspaceRecorderConfig config) {
  auto create = [](const fs::path& dir, const char* what) -> std::optional<std::string> {
    try {
      util::create_dir_all(dir);
    } catch (const util::IoError& e) {
      return fmt::format("failed to create workspace recorder {} dir '{}': {}", what, utf8::lossy(dir.string()),
                         e.what());
    }
    return std::nullopt;
  };
  if (auto failure = create(config.source_dir, "source")) return *failure;
  if (config.events_file.has_parent_path()) {
    if (auto failure = create(config.events_file.parent_path(), "event")) return *failure;
  }
  if (auto failure = create(config.blob_dir, "blob")) return *failure;

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  const std::string name = "zorvane-workspace-" + config.agent_name;
  try {
    // The thread takes its own config and a share of the stop flag; the handle holds the other
    // share.
    std::thread thread([config = std::move(config), stop_flag, name]() mutable {
      util::name_this_thread(name);
      try {
        Recorder(std::move(config), stop_flag).run();
      } catch (...) {
        // Nothing leaves the recorder thread: an escaping exception would end the process.
      }
    });
    return RecorderStart::make(std::move(stop_flag), std::move(thread));
  } catch (const std::system_error& e) {
    return "failed to start workspace recorder: " + util::os_error_text(e.code().value());
  }
}

}  // namespace zorvane::workspace
