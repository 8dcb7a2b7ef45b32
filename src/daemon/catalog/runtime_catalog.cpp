#include "daemon/catalog/runtime_catalog.hpp"

#include "daemon/catalog/listing_order.hpp"
#include "util/uuid.hpp"

namespace zorvane::daemon::catalog {

using protocol::RuntimeDescriptor;

RuntimeDescriptor RuntimeCatalog::allocate(vocabulary::RuntimeKind kind, std::string title, std::string cwd) {
  RuntimeDescriptor descriptor;
  descriptor.runtime_id = util::new_uuid();
  descriptor.kind = kind;
  descriptor.state = vocabulary::RuntimeState::Starting;
  descriptor.title = std::move(title);
  descriptor.cwd = std::move(cwd);
  if (kind == vocabulary::RuntimeKind::Terminal) descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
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

void RuntimeCatalog::normalize_order() { normalize_listing(runtimes, order); }

}  // namespace zorvane::daemon::catalog
