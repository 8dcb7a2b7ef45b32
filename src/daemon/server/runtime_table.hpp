#pragma once

// The runtimes the daemon owns, behind one lock: the catalogue (saved as catalog.json), the live
// terminals, the agent registry (saved as agents.json) and the stop flags of agent launches in
// progress. They describe one thing, so they change together: each verb takes the lock once,
// does all of its change, stages the files that change touched and lets go before it returns.
//
// Lock rule, for the whole daemon state:
// - The table's lock is a leaf: nothing else is locked or awaited while it is held (a verb runs
//   start to end without suspending), and the same holds for the control status, the public
//   socket and the run service's registry. The replacement permit is the one thing held while
//   others are taken; it is taken first.
// - No lock of the daemon state is held across an await of the blocking pool, a fork, a process
//   stop or a file sync. Processes start and stop outside the table (spawn first, then insert;
//   remove first, then stop); state files are written by their StateFileWriter on the blocking
//   pool, in the order the changes were staged.
// - Terminal runtimes are not called under the table's lock beyond reading their exited flag:
//   take handles out with a verb and call them afterwards.
//
// A caller that may answer only once its change is on disk awaits the Saves the verb gave.

#include "async/asio.hpp"
#include "async/rw_lock.hpp"
#include "daemon/catalog/runtime_catalog.hpp"
#include "daemon/terminal/runtime.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/runtime.hpp"
#include "persistence/state_file_writer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvane::daemon::server {

// Runtime id of a structured agent session -> its agent directory (agents.json).
using AgentRegistry = std::map<std::string, std::filesystem::path>;
// Runtime id -> stop flag, only while that agent runtime's launch is in progress.
using AgentStopFlags = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;
using TerminalMap = std::map<std::string, std::shared_ptr<terminal::TerminalRuntime>>;

class RuntimeTable {
 public:
  struct Contents {
    catalog::RuntimeCatalog catalog;
    TerminalMap terminals;
    AgentRegistry agents;
    AgentStopFlags launching;
  };

  // The writes a change started; awaiting them tells whether the change reached the files. When a
  // change touched both files, catalog.json follows agents.json: it is staged once agents.json
  // was written, by the await, and not at all when that write failed.
  class Saves {
   public:
    Saves() = default;
    // Waits for the writes. Throws util::IoError with the first failure's text.
    async::Task<void> written() const;
    // As written(), reporting a failure on standard error first ("failed to save agent
    // registry: {}" or "failed to save runtime catalog: {}").
    async::Task<void> reported() const;

   private:
    friend class RuntimeTable;
    // Throws the failure with the name of the file that failed.
    async::Task<void> wait(const char*& file) const;

    RuntimeTable* table_ = nullptr;
    std::optional<std::uint64_t> catalog_;
    std::optional<std::uint64_t> agents_;
    bool catalog_follows_ = false;
  };

  // What remove() took out.
  struct Removed {
    std::shared_ptr<std::atomic<bool>> launch;
    std::shared_ptr<terminal::TerminalRuntime> terminal;
    std::optional<std::filesystem::path> agent_dir;
    // The runtime's own descriptor was there, or terminals showing the agent were unlinked.
    bool catalogued = false;
    Saves saves;

    bool any() const { return launch || terminal || agent_dir || catalogued; }
  };

  // The agent registry with the ids whose launch is in progress.
  struct AgentSnapshot {
    AgentRegistry agents;
    std::set<std::string> launching;
  };

  // Writes go to the paths' catalog.json and agents.json on `blocking`; `events` is the daemon's
  // terminal-event queue.
  RuntimeTable(const daemon_api::paths::DaemonPaths& paths, async::asio::any_io_executor blocking,
               terminal::TerminalEventSender events, Contents initial = {});

  // ---- reading ----
  // Descriptors in listing order.
  async::Task<std::vector<daemon_api::protocol::RuntimeDescriptor>> snapshot();
  async::Task<std::size_t> count();
  // The whole catalogue, revision and order included (the handoff manifest carries it).
  async::Task<catalog::RuntimeCatalog> catalog();
  async::Task<std::optional<daemon_api::protocol::RuntimeDescriptor>> descriptor(std::string runtime_id);
  // The live terminal with that id, or none.
  async::Task<std::shared_ptr<terminal::TerminalRuntime>> terminal(std::string runtime_id);
  // Every live terminal with its id, in id order.
  async::Task<TerminalMap> terminals();
  // Live, and catalogued as a terminal.
  async::Task<bool> is_terminal(std::string runtime_id);
  // A launch in progress, a registered agent session or a catalogued runtime has that id.
  async::Task<bool> exists(std::string runtime_id);
  async::Task<std::optional<std::filesystem::path>> agent_dir(std::string runtime_id);
  async::Task<AgentSnapshot> agents();

  // ---- changing ----
  // Enters a started terminal and its descriptor (kept in place when the id is catalogued).
  // Throws util::Error, changing nothing, when a live terminal has that id already. A terminal
  // whose process ended before it was entered gets its Exited event again, so that its end is
  // not lost to an event handled before the insert.
  async::Task<Saves> insert_terminal(daemon_api::protocol::RuntimeDescriptor descriptor,
                                     std::shared_ptr<terminal::TerminalRuntime> terminal);
  // Enters or replaces a descriptor.
  async::Task<Saves> insert(daemon_api::protocol::RuntimeDescriptor descriptor);
  // Applies `change` to the runtime's descriptor, under the lock (it must only edit the record);
  // the change is kept and saved when `change` returns true. None when the runtime is unknown or
  // nothing changed.
  async::Task<std::optional<Saves>> update(std::string runtime_id,
                                           std::function<bool(daemon_api::protocol::RuntimeDescriptor&)> change);
  // Takes everything known by the id out: its launch flag, live terminal, agent registration and
  // descriptor, and unlinks its agent session from the terminals that showed it. Saves
  // agents.json when the agent was registered, and catalog.json when anything was found. The
  // caller sets the flag and stops the terminal, outside the lock.
  async::Task<Removed> remove(std::string runtime_id);
  // An ended terminal: drops its handle and its descriptor (catalog.json staged when that was
  // there). Gives the handle, to be dropped outside the lock.
  async::Task<std::shared_ptr<terminal::TerminalRuntime>> remove_terminal(std::string runtime_id);
  // Agent sessions whose worker has gone: each leaves the registry, terminals showing it are
  // unlinked and its runtime becomes exited. Saves both files.
  async::Task<Saves> end_agents(std::vector<std::string> runtime_ids);
  // Registers an agent session's directory (agents.json staged).
  async::Task<Saves> register_agent(std::string runtime_id, std::filesystem::path agent_dir);
  // Marks a launch in progress and gives its stop flag; end_launch drops it.
  async::Task<std::shared_ptr<std::atomic<bool>>> begin_launch(std::string runtime_id);
  async::Task<void> end_launch(std::string runtime_id);
  // Stages catalog.json as it is now (at the stop).
  async::Task<Saves> save_catalog();
  // Stages both files as they are now (after an earlier save failed).
  async::Task<Saves> save_all();

  // The writes staged so far (none when nothing was), to wait for them.
  Saves staged();

  // The newest write's failure text, catalog.json's first; none when the newest writes of both
  // files succeeded. For saves nobody awaited (terminal events).
  std::optional<std::string> save_failure() const;

 private:
  // Stage under the lock, so values reach the writers in the order the changes were made.
  void stage_catalog(const Contents& contents, Saves& saves);
  void stage_agents(const Contents& contents, Saves& saves);
  // Both files: agents.json now, catalog.json once agents.json was written.
  void stage_agents_then_catalog(const Contents& contents, Saves& saves);

  terminal::TerminalEventSender events_;
  async::RwLock<Contents> contents_;
  persistence::StateFileWriter<catalog::RuntimeCatalog> catalog_file_;
  persistence::StateFileWriter<AgentRegistry> agents_file_;
};

}  // namespace zorvane::daemon::server
