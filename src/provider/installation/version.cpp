/*
 * Checks requested version strings and reads a program's version from its `--version` output.
 * detect_standard_version builds the command, replacing it with a sandbox wrapper when a
 * ProbeSandbox is given, runs it within a time bound, decodes both streams lossily, and hands the
 * joined text to extract_version. That function scans words separated by whitespace and returns
 * the first one that starts with a digit and contains a dot.
 */
#include "provider/installation/version.hpp"

#include "ascii/ascii.hpp"
#include "sandbox/bwrap.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/whitespace.hpp"

#include <algorithm>

namespace zorvane::provider::installation {

namespace {

// These characters are accepted in a pin, and they are also what extract_version keeps when it
// trims the ends of each word.
bool is_version_char(char c) { return ascii::is_alnum(c) || c == '.' || c == '-' || c == '_' || c == '+'; }
// ASCII whitespace only; other bytes stay part of a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void validate_requested_version(std::string_view version) {
  // "." and ".." consist of allowed characters, so they are refused separately.
  if (version.empty() || version == "." || version == ".." ||
      !std::all_of(version.begin(), version.end(), is_version_char)) {
    throw util::Error("invalid agent CLI version '" + std::string(version) +
                      "'; versions may contain only ASCII letters, digits, '.', '-', '_', and '+'");
  }
  // The check ignores case, so "Latest" and "LATEST" are refused as well.
  if (ascii::to_lower(version) == "latest") {
    throw util::Error("version='latest' is not an exact pin; omit version to select the latest available CLI");
  }
}

// "kimi, version v1.2.3)" is traced as: "kimi," trims to "kimi" and does not start with a digit,
// "version" is skipped, "v1.2.3)" trims to "v1.2.3" and then drops the "v" to give "1.2.3".
std::optional<std::string> extract_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    while (!word.empty() && !is_version_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && !is_version_char(word.back())) word.remove_suffix(1);
    // Only a lowercase "v" directly followed by a digit is removed; "V1.2" is kept as is and then
    // fails the digit test.
    if (word.size() >= 2 && word[0] == 'v' && ascii::is_digit(word[1])) word.remove_prefix(1);
    // A dot is required, so a bare number such as "2024" is never taken as a version.
    if (!word.empty() && ascii::is_digit(word[0]) && word.find('.') != std::string_view::npos) {
      return std::string(word);
    }
  }
  return std::nullopt;
}

std::string detect_standard_version(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                    const std::optional<ProbeSandbox>& sandbox) {
  util::Command command(path);
  command.arg("--version");
  // In the sandbox the whole command is replaced by the wrapper's program and arguments, and
  // `path` is used only as the program placed inside.
  if (sandbox) {
    const vocabulary::ProviderCommand boxed =
        sandbox::wrap_program_alone(path, sandbox->guest_name, {"--version"}, sandbox->enable_weaker_nested_sandbox);
    command = util::Command(boxed.program);
    command.args(boxed.args);
  }
  command.set_stdin(util::Stdio::null());
  util::Output output{util::ExitStatus(0), {}, {}};
  try {
    output = command.output_within(limit);
  } catch (const util::IoError& error) {
    throw util::Error("failed to run " + path.string() + " --version: " + error.what());
  }
  const std::string out = utf8::lossy(output.stdout_data);
  const std::string err = utf8::lossy(output.stderr_data);
  // A nonzero exit fails even when the output holds a version; the message carries the trimmed
  // standard error.
  if (!output.status.success()) {
    throw util::Error(path.string() + " --version exited with " + output.status.to_string() + ": " +
                      std::string(util::trim_unicode(err)));
  }
  // Standard output comes first, so a version found there wins over one printed on standard error.
  const std::string joined = out + " " + err;
  if (auto version = extract_version(joined)) return *version;
  throw util::Error("could not parse a version from " + path.string() +
                    " --version output: " + std::string(util::trim_unicode(joined)));
}

}  // namespace zorvane::provider::installation
