/*
 * Picks one terminal out of the daemon's runtime list for a user-given target, trying an exact
 * runtime id, then a unique id prefix, then a unique title; several matches at a stage raise an
 * error listing their titles and short ids.
 */
#include "terminal_cli/resolve.hpp"

#include "terminal_cli/short_id.hpp"
#include "util/error.hpp"

namespace zorvane::terminal_cli {

namespace protocol = daemon_api::protocol;

namespace {

using Matches = std::vector<const protocol::RuntimeDescriptor*>;

template <class Predicate>
Matches matching(const Matches& terminals, Predicate predicate) {
  Matches out;
  for (const protocol::RuntimeDescriptor* runtime : terminals) {
    if (predicate(*runtime)) out.push_back(runtime);
  }
  return out;
}

}  // namespace

std::string ambiguous_target(std::string_view target, const Matches& matches) {
  std::string text = "terminal target is ambiguous: ";
  text += target;
  text += "; matches: ";
  // Matches are joined as title (short id), comma-separated.
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) text += ", ";
    text += matches[i]->title;
    text += " (";
    text += short_id(matches[i]->runtime_id);
    text += ")";
  }
  return text;
}

protocol::RuntimeDescriptor resolve_terminal(const std::vector<protocol::RuntimeDescriptor>& runtimes,
                                             std::string_view target) {
  Matches terminals;
  for (const protocol::RuntimeDescriptor& runtime : runtimes) {
    // Only terminal runtimes count; the pointers into runtimes stay valid for this call.
    if (runtime.kind == vocabulary::RuntimeKind::Terminal) terminals.push_back(&runtime);
  }
  for (const protocol::RuntimeDescriptor* runtime : terminals) {
    if (runtime->runtime_id == target) return *runtime;
  }
  // A unique prefix wins over titles; several prefixes are ambiguous even if a title matches.
  for (const Matches& found :
       {matching(terminals, [&](const auto& r) { return std::string_view(r.runtime_id).starts_with(target); }),
        matching(terminals, [&](const auto& r) { return r.title == target; })}) {
    // E.g. two ids starting with the target stop here as ambiguous even if a title equals it; no
    // prefix match falls through to the titles.
    if (found.size() == 1) return *found.front();
    if (found.size() > 1) throw util::Error(ambiguous_target(target, found));
  }
  // Reached when neither stage matched anything.
  throw util::Error("terminal not found: " + std::string(target));
}

}  // namespace zorvane::terminal_cli
