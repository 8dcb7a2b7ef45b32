#include "notify/inotify_tree.hpp"
#include "notify/watcher.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace zorvane::notify {

namespace fs = std::filesystem;

namespace {

// Roots are compared as given after lexical clean-up, so "/a/b/" and "/a/b" are one root.
fs::path clean(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(Handlers handlers, FolderFilter skip_folder)
      : handlers_(std::move(handlers)),
        tree_(WatchTree::Kernel{
                  [this](const std::string& path, int fd, std::uint32_t mask) { return add_watch(path, fd, mask); },
                  [this](int wd) { inotify_rm_watch(inotify_.get(), wd); }},
              std::move(skip_folder)) {
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) {
      throw watch_error(errno);
    }
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) {
      throw watch_error(errno);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      throw WatchError(util::os_error_text(e.code().value()), e.code().value());
    }
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    // eventfd writes of 8 bytes do not fail short; if this failed the thread would hang, and
    // there is nothing better to do than to let it.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  void watch(const fs::path& root) override {
    std::vector<Notice> notices;
    {
      std::lock_guard lock(mutex_);
      tree_.add_root(clean(root), notices);
    }
    deliver(notices);
  }

  void unwatch(const fs::path& root) override {
    std::lock_guard lock(mutex_);
    tree_.remove_root(clean(root));
  }

  bool watching(const fs::path& root) const override {
    std::lock_guard lock(mutex_);
    return !ended_ && tree_.has_root(clean(root));
  }

 private:
  // The watch goes on the folder the descriptor holds, not on whatever the path names by now.
  // Without /proc (in some sandboxes) the path is used.
  int add_watch(const std::string& path, int fd, std::uint32_t mask) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    const int wd = inotify_add_watch(inotify_.get(), by_descriptor.c_str(), mask & ~IN_DONT_FOLLOW);
    if (wd >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
      return wd;
    }
    return inotify_add_watch(inotify_.get(), path.c_str(), mask);
  }

  // The delivery thread stops for good: say so once, after the error that says why.
  void end(const WatchError& error) {
    deliver({error});
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    if (handlers_.on_end) handlers_.on_end();
  }

  void deliver(const std::vector<Notice>& notices) {
    for (const Notice& notice : notices) {
      if (const Event* event = std::get_if<Event>(&notice)) {
        if (handlers_.on_event) handlers_.on_event(*event);
      } else if (handlers_.on_error) {
        handlers_.on_error(std::get<WatchError>(notice));
      }
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end(WatchError("failed to wait for file events: " + util::os_error_text(errno), errno));
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        end(WatchError("failed to read file events: " + util::os_error_text(errno), errno));
        return;
      }
      std::vector<Notice> notices;
      {
        std::lock_guard lock(mutex_);
        tree_.process(std::span<const char>(buffer, static_cast<std::size_t>(n)), notices);
      }
      deliver(notices);
    }
  }

  Handlers handlers_;
  util::UniqueFd inotify_;
  util::UniqueFd wake_;
  mutable std::mutex mutex_;
  bool ended_ = false;  // guarded by mutex_
  WatchTree tree_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> make_inotify_watcher(Handlers handlers, FolderFilter skip_folder) {
  return std::make_unique<InotifyWatcher>(std::move(handlers), std::move(skip_folder));
}

}  // namespace zorvane::notify
