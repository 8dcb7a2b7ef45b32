/*
 * Implements RuntimeTable, where every verb takes the read or write side of the one RwLock on
 * Contents, does all its work without suspending and returns copies or handles. Changing verbs
 * also stage the files they touched into the two StateFileWriters while still holding the lock.
 * The tickets those calls return go into a Saves, which a caller awaits later to learn whether the
 * change reached disk. When agents.json and catalog.json both changed, the Saves only marks the
 * catalogue to follow, and wait() stages it after agents.json is written.
 */
#include "daemon/server/runtime_table.hpp"

#include "daemon/server/diagnostics.hpp"
#include "error/error.hpp"
#include "util/error.hpp"

namespace zorvane::daemon::server {

using daemon_api::protocol::RuntimeDescriptor;

// `file` is set before each await so that a throw leaves the name of the file that failed behind.
// A default Saves has no table and waits for nothing.
async::Task<void> RuntimeTable::Saves::wait(const char*& file) const {
  if (!table_) co_return;
  file = "agent registry";
  if (agents_) co_await table_->agents_file_.written(*agents_);
  file = "runtime catalog";
  std::optional<std::uint64_t> catalog = catalog_;
  // Only set by stage_agents_then_catalog, which leaves catalog_ empty. It is reached only when
  // the agents.json write did not throw, so a failed registry write keeps the catalogue from being
  // staged at all.
  if (catalog_follows_) {
    // Staged from what the table holds now, which includes this change.
    const Saves follower = co_await table_->save_catalog();
    catalog = follower.catalog_;
  }
  if (catalog) co_await table_->catalog_file_.written(*catalog);
}

// The caller does not need the file name, so a local receives it and is discarded.
async::Task<void> RuntimeTable::Saves::written() const {
  const char* file = "";
  co_await wait(file);
}

// The name in the message is whichever file wait() was waiting on when the error came out, for
// example "failed to save agent registry: …".
async::Task<void> RuntimeTable::Saves::reported() const {
  const char* file = "";
  try {
    co_await wait(file);
  } catch (const error::Error& error) {
    report_failure(std::string("failed to save ") + file + ": " + error.what());
    throw;
  }
}

RuntimeTable::RuntimeTable(const daemon_api::paths::DaemonPaths& paths, async::asio::any_io_executor blocking,
                           terminal::TerminalEventSender events, Contents initial)
    : events_(std::move(events)),
      contents_(std::move(initial)),
      catalog_file_(paths.catalog(), blocking),
      agents_file_(paths.agents(), blocking) {}

// A later stage on the same Saves replaces the earlier ticket, so only the newest write is
// awaited.
void RuntimeTable::stage_catalog(const Contents& contents, Saves& saves) {
  saves.table_ = this;
  saves.catalog_ = catalog_file_.stage(contents.catalog);
}

void RuntimeTable::stage_agents(const Contents& contents, Saves& saves) {
  saves.table_ = this;
  saves.agents_ = agents_file_.stage(contents.agents);
}

// Nothing is staged for catalog.json here; wait() does it through save_catalog().
void RuntimeTable::stage_agents_then_catalog(const Contents& contents, Saves& saves) {
  stage_agents(contents, saves);
  saves.catalog_follows_ = true;
}

// Tickets of the newest stages made by any verb. catalog_follows_ stays false, so nothing new is
// staged by waiting.
RuntimeTable::Saves RuntimeTable::staged() {
  Saves saves;
  saves.table_ = this;
  if (const auto ticket = catalog_file_.last_staged()) saves.catalog_ = ticket;
  if (const auto ticket = agents_file_.last_staged()) saves.agents_ = ticket;
  return saves;
}

// When both files failed, only the catalog.json text is returned.
std::optional<std::string> RuntimeTable::save_failure() const {
  if (std::optional<std::string> failure = catalog_file_.failure()) return failure;
  return agents_file_.failure();
}

// ---- reading ----

async::Task<std::vector<RuntimeDescriptor>> RuntimeTable::snapshot() {
  auto contents = co_await contents_.read();
  co_return contents->catalog.list();
}

async::Task<std::size_t> RuntimeTable::count() {
  auto contents = co_await contents_.read();
  co_return contents->catalog.list().size();
}

async::Task<catalog::RuntimeCatalog> RuntimeTable::catalog() {
  auto contents = co_await contents_.read();
  co_return contents->catalog;
}

async::Task<std::optional<RuntimeDescriptor>> RuntimeTable::descriptor(std::string runtime_id) {
  auto contents = co_await contents_.read();
  co_return contents->catalog.get(runtime_id);
}

async::Task<std::shared_ptr<terminal::TerminalRuntime>> RuntimeTable::terminal(std::string runtime_id) {
  auto contents = co_await contents_.read();
  auto found = contents->terminals.find(runtime_id);
  co_return found == contents->terminals.end() ? nullptr : found->second;
}

async::Task<TerminalMap> RuntimeTable::terminals() {
  auto contents = co_await contents_.read();
  co_return contents->terminals;
}

async::Task<bool> RuntimeTable::is_terminal(std::string runtime_id) {
  auto contents = co_await contents_.read();
  // A live handle alone is not enough: the descriptor must also exist and have the Terminal kind.
  if (!contents->terminals.contains(runtime_id)) co_return false;
  const std::optional<RuntimeDescriptor> descriptor = contents->catalog.get(runtime_id);
  co_return descriptor && descriptor->kind == vocabulary::RuntimeKind::Terminal;
}

async::Task<bool> RuntimeTable::exists(std::string runtime_id) {
  auto contents = co_await contents_.read();
  // Ids in any of the three maps count, so an agent launch still in progress already blocks reuse
  // of its id.
  co_return contents->launching.contains(runtime_id) || contents->agents.contains(runtime_id) ||
      contents->catalog.runtimes.contains(runtime_id);
}

async::Task<std::optional<std::filesystem::path>> RuntimeTable::agent_dir(std::string runtime_id) {
  auto contents = co_await contents_.read();
  auto found = contents->agents.find(runtime_id);
  if (found == contents->agents.end()) co_return std::nullopt;
  co_return found->second;
}

async::Task<RuntimeTable::AgentSnapshot> RuntimeTable::agents() {
  auto contents = co_await contents_.read();
  // Only the ids of launches are copied, not their stop flags.
  AgentSnapshot snapshot{contents->agents, {}};
  for (const auto& entry : contents->launching) snapshot.launching.insert(entry.first);
  co_return snapshot;
}

// ---- changing ----

async::Task<RuntimeTable::Saves> RuntimeTable::insert_terminal(RuntimeDescriptor descriptor,
                                                               std::shared_ptr<terminal::TerminalRuntime> terminal) {
  // The id is copied before the descriptor is moved into the catalogue below.
  const std::string id = descriptor.runtime_id;
  bool ended = false;
  Saves saves;
  {
    auto contents = co_await contents_.write();
    // The check comes before any change, so a duplicate id leaves the table as it was.
    if (contents->terminals.contains(id)) throw util::Error("a terminal with runtime id " + id + " is running already");
    // The Exited event is sent after the flag is set: when it was handled before this insert
    // (finding nothing to remove), the flag is set by now.
    ended = terminal->exited();
    contents->terminals[id] = std::move(terminal);
    contents->catalog.insert(std::move(descriptor));
    stage_catalog(*contents, saves);
  }
  // The event is sent after the lock's scope has closed, so the main loop handling it never waits
  // on this lock.
  if (ended) events_.send(terminal::TerminalEvent{id, terminal::TerminalEvent::Exited{false}});
  co_return saves;
}

async::Task<RuntimeTable::Saves> RuntimeTable::insert(RuntimeDescriptor descriptor) {
  Saves saves;
  auto contents = co_await contents_.write();
  contents->catalog.insert(std::move(descriptor));
  stage_catalog(*contents, saves);
  co_return saves;
}

async::Task<std::optional<RuntimeTable::Saves>> RuntimeTable::update(std::string runtime_id,
                                                                     std::function<bool(RuntimeDescriptor&)> change) {
  auto contents = co_await contents_.write();
  std::optional<RuntimeDescriptor> descriptor = contents->catalog.get(runtime_id);
  // `change` edits a copy. The catalogue is touched only when it returns true, and then the copy
  // replaces the stored descriptor.
  if (!descriptor || !change(*descriptor)) co_return std::nullopt;
  contents->catalog.insert(std::move(*descriptor));
  Saves saves;
  stage_catalog(*contents, saves);
  co_return saves;
}

async::Task<RuntimeTable::Removed> RuntimeTable::remove(std::string runtime_id) {
  Removed removed;
  auto contents = co_await contents_.write();
  // Each of the four places is cleared independently, so a runtime known only as a launch or only
  // as a descriptor is still fully removed.
  if (auto flag = contents->launching.find(runtime_id); flag != contents->launching.end()) {
    removed.launch = std::move(flag->second);
    contents->launching.erase(flag);
  }
  if (auto live = contents->terminals.find(runtime_id); live != contents->terminals.end()) {
    removed.terminal = std::move(live->second);
    contents->terminals.erase(live);
  }
  if (auto agent = contents->agents.find(runtime_id); agent != contents->agents.end()) {
    removed.agent_dir = std::move(agent->second);
    contents->agents.erase(agent);
  }
  // Both calls always run. For example, an agent with no descriptor of its own but shown by two
  // terminals gives unlinked true and dropped false, so catalogued is true.
  const bool unlinked = contents->catalog.unlink_agent(runtime_id) > 0;
  const bool dropped = contents->catalog.remove(runtime_id).has_value();
  removed.catalogued = unlinked || dropped;
  // When nothing was found, the Saves stays default and awaiting it returns at once.
  if (removed.agent_dir) {
    stage_agents_then_catalog(*contents, removed.saves);
  } else if (removed.any()) {
    stage_catalog(*contents, removed.saves);
  }
  co_return removed;
}

async::Task<std::shared_ptr<terminal::TerminalRuntime>> RuntimeTable::remove_terminal(std::string runtime_id) {
  std::shared_ptr<terminal::TerminalRuntime> ended;
  auto contents = co_await contents_.write();
  if (auto live = contents->terminals.find(runtime_id); live != contents->terminals.end()) {
    ended = std::move(live->second);
    contents->terminals.erase(live);
  }
  // The Saves is dropped, but the write still goes ahead. A failure only shows through
  // save_failure() or a later staged().
  if (contents->catalog.remove(runtime_id)) {
    Saves saves;
    stage_catalog(*contents, saves);
  }
  co_return ended;
}

// Both files are staged even when none of the ids was registered, so callers skip the call when
// the list is empty.
async::Task<RuntimeTable::Saves> RuntimeTable::end_agents(std::vector<std::string> runtime_ids) {
  Saves saves;
  auto contents = co_await contents_.write();
  for (const std::string& id : runtime_ids) {
    contents->agents.erase(id);
    contents->catalog.unlink_agent(id);
    // Only the state field changes. Re-inserting the descriptor replaces the stored one.
    if (std::optional<RuntimeDescriptor> runtime = contents->catalog.get(id)) {
      runtime->state = vocabulary::RuntimeState::Exited;
      contents->catalog.insert(std::move(*runtime));
    }
  }
  stage_agents_then_catalog(*contents, saves);
  co_return saves;
}

async::Task<RuntimeTable::Saves> RuntimeTable::register_agent(std::string runtime_id, std::filesystem::path agent_dir) {
  Saves saves;
  auto contents = co_await contents_.write();
  contents->agents[runtime_id] = std::move(agent_dir);
  stage_agents(*contents, saves);
  co_return saves;
}

// The flag is made before the lock is taken. A second begin_launch for the same id replaces the
// table's flag, but the first caller still holds the earlier one.
async::Task<std::shared_ptr<std::atomic<bool>>> RuntimeTable::begin_launch(std::string runtime_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto contents = co_await contents_.write();
  contents->launching[runtime_id] = flag;
  co_return flag;
}

async::Task<void> RuntimeTable::end_launch(std::string runtime_id) {
  auto contents = co_await contents_.write();
  contents->launching.erase(runtime_id);
}

async::Task<RuntimeTable::Saves> RuntimeTable::save_catalog() {
  Saves saves;
  // Staging under the read lock is enough: nobody changes the contents meanwhile, so stages
  // made side by side carry the same value.
  auto contents = co_await contents_.read();
  stage_catalog(*contents, saves);
  co_return saves;
}

async::Task<RuntimeTable::Saves> RuntimeTable::save_all() {
  Saves saves;
  // As in save_catalog, the read lock is enough. The agents.json ticket is taken now, and
  // catalog.json is staged once it is written.
  auto contents = co_await contents_.read();
  stage_agents_then_catalog(*contents, saves);
  co_return saves;
}

}  // namespace zorvane::daemon::server
