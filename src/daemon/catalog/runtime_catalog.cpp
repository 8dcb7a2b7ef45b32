/*
 * Creates and holds runtime descriptors. new_runtime gives a fresh one a new UUID and a
 * byte-bounded title. The catalog stores descriptors through the shared listing helpers and raises
 * its revision on each change. unlink_agent detaches a session from every runtime linked to it.
 * normalize_order and bound_titles repair a broken order and overlong titles.
 */
#include "daemon/catalog/runtime_catalog.hpp"

#include "daemon/catalog/listing_order.hpp"
#include "utf8/utf8.hpp"
#include "util/uuid.hpp"

namespace zorvane::daemon::catalog {

using daemon_api::protocol::RuntimeDescriptor;

std::string bounded_title(std::string title) {
  if (title.size() <= kMaxTitleBytes) return title;
  std::size_t end = kMaxTitleBytes;
  while (end > 0 && utf8::is_continuation(static_cast<std::uint8_t>(title[end]))) --end;
  title.resize(end);
  return title;
}

RuntimeDescriptor new_runtime(vocabulary::RuntimeKind kind, std::string title, std::string cwd) {
  RuntimeDescriptor descriptor;
  descriptor.runtime_id = util::new_uuid();
  descriptor.kind = kind;
  descriptor.state = vocabulary::RuntimeState::Starting;
  descriptor.title = bounded_title(std::move(title));
  descriptor.cwd = std::move(cwd);
  // Only terminals get an activity here; other kinds keep the descriptor's default.
  if (kind == vocabulary::RuntimeKind::Terminal) descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
  return descriptor;
}

RuntimeDescriptor RuntimeCatalog::allocate(vocabulary::RuntimeKind kind, std::string title, std::string cwd) {
  RuntimeDescriptor descriptor = new_runtime(kind, std::move(title), std::move(cwd));
  // Stores a copy and returns the descriptor so the caller learns its generated id.
  insert(descriptor);
  return descriptor;
}

std::optional<RuntimeDescriptor> RuntimeCatalog::insert(RuntimeDescriptor descriptor) {
  const std::string id = descriptor.runtime_id;
  std::optional<RuntimeDescriptor> replaced = insert_listed(runtimes, order, id, std::move(descriptor));
  ++revision;
  return replaced;
}

std::optional<RuntimeDescriptor> RuntimeCatalog::get(const std::string& runtime_id) const {
  return lookup(runtimes, runtime_id);
}

std::vector<RuntimeDescriptor> RuntimeCatalog::list() const { return listed(runtimes, order); }

std::optional<RuntimeDescriptor> RuntimeCatalog::remove(const std::string& runtime_id) {
  std::optional<RuntimeDescriptor> removed = remove_listed(runtimes, order, runtime_id);
  if (removed) ++revision;
  return removed;
}

std::size_t RuntimeCatalog::unlink_agent(const std::string& session_id) {
  std::size_t unlinked = 0;
  for (auto& [id, descriptor] : runtimes) {
    // Each matching runtime raises the revision on its own, so unlinking two runtimes raises it by
    // 2. With no match it stays unchanged.
    if (!descriptor.agent || descriptor.agent->session_id != session_id) continue;
    descriptor.agent.reset();
    descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
    ++revision;
    ++unlinked;
  }
  return unlinked;
}

void RuntimeCatalog::normalize_order() { normalize_listing(runtimes, order); }

void RuntimeCatalog::bound_titles() {
  for (auto& [id, descriptor] : runtimes) {
    // The optional terminal title is bounded as well. The revision does not change here.
    descriptor.title = bounded_title(std::move(descriptor.title));
    if (descriptor.terminal_title) descriptor.terminal_title = bounded_title(std::move(*descriptor.terminal_title));
  }
}

}  // namespace zorvane::daemon::catalog
