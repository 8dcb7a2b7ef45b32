/*
 * Reads /proc/{pid}/stat and /proc/{pid}/cmdline to describe a process: its start time in clock
 * ticks, its arguments, whether it has ended unreaped, and whether any live process belongs to a
 * given process group. The stat-based queries go through stat_line, which turns a failed read into
 * nothing. They also go through field_after_name, which counts whitespace-separated fields from
 * the last ") " so a process name holding spaces or parentheses cannot shift them. Only
 * process_command_line lets the IoError from read_proc_file reach its caller.
 */
#include "util/process_info.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>

#include <charconv>

namespace zorvane::util {

namespace {

// The whole of a small /proc file. Throws IoError.
std::string read_proc_file(pid_t pid, std::string_view name) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw IoError::last_os_error();
  return read_to_end(fd.get());
}

// A stat file that cannot be opened or read, as when the process has gone or /proc is absent,
// yields nothing instead of an exception.
std::optional<std::string> stat_line(pid_t pid) {
  try {
    return read_proc_file(pid, "stat");
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// The fields after the process name: the state is the first, the start ticks the 20th.
std::optional<std::string_view> field_after_name(std::string_view stat, std::size_t index) {
  // rfind rather than find, because the name may itself hold ") ": in "12 (a) b) S 1" the last ")
  // " sits before "S", so index 0 is "S".
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 2);
  std::size_t seen = 0;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // On the last field find_first_of returns npos; min clamps it so that field runs to the end of
    // the text.
    const std::size_t end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
    if (seen == index) return rest.substr(0, end);
    ++seen;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> start_ticks_of_stat(std::string_view stat) {
  // Index 0 is the state, the third field overall, so index 19 is field 22.
  std::optional<std::string_view> field = field_after_name(stat, 19);
  if (!field) return std::nullopt;
  // from_chars does not accept a leading '+', so one is stripped: "+5" reads as 5, while "++5" and
  // "-5" give nothing.
  if (!field->empty() && field->front() == '+') field->remove_prefix(1);
  if (field->empty() || field->front() == '+' || field->front() == '-') return std::nullopt;
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), ticks);
  // The whole field must be digits: "12x" parses 12 but stops before 'x', so nothing is returned;
  // a value too large for 64 bits also gives nothing.
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return ticks;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const std::optional<std::string> stat = stat_line(pid);
  if (!stat) return std::nullopt;
  return start_ticks_of_stat(*stat);
}

std::vector<std::string> process_command_line(pid_t pid) {
  const std::string content = read_proc_file(pid, "cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // The test uses <= so that a last piece without a closing NUL is still taken. For "ls\0-l\0" (6
  // bytes) the pieces are "ls" and "-l", then start reaches 7 and the loop ends; empty content
  // gives no arguments.
  while (start <= content.size()) {
    const std::size_t end = std::min(content.find('\0', start), content.size());
    if (end > start) args.emplace_back(content.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool process_is_zombie(pid_t pid) {
  const std::optional<std::string> stat = stat_line(pid);
  if (!stat) return false;
  const std::optional<std::string_view> state = field_after_name(*stat, 0);
  // Both "Z" and "X" count as ended, since neither will run again.
  return state && (*state == "Z" || *state == "X");
}

bool group_has_running_members(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names made wholly of a positive decimal number are pids, so ".", ".." and "self" are
    // skipped.
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const std::optional<std::string> stat = stat_line(pid);
    // The process may have exited between readdir and the read; it is skipped.
    if (!stat) continue;
    const std::optional<std::string_view> state = field_after_name(*stat, 0);
    // Index 2 is the process group, after the state and the parent pid.
    const std::optional<std::string_view> pgrp = field_after_name(*stat, 2);
    if (!state || !pgrp || *state == "Z" || *state == "X") continue;
    pid_t member_group = 0;
    const auto [group_end, group_error] = std::from_chars(pgrp->data(), pgrp->data() + pgrp->size(), member_group);
    if (group_error == std::errc() && group_end == pgrp->data() + pgrp->size() && member_group == group) {
      found = true;
      // Breaking rather than returning lets closedir run on this path too.
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace zorvane::util
