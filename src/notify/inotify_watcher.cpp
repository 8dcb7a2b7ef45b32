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
  explicit InotifyWatcher(Handlers handlers)
      : handlers_(std::move(handlers)),
        tree_(WatchTree::Kernel{[this](const std::string& path, std::uint32_t mask) {
                                  return inotify_add_watch(inotify_.get(), path.c_str(), mask);
                                },
                                [this](int wd) { inotify_rm_watch(inotify_.get(), wd); }}) {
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
    return tree_.has_root(clean(root));
  }

 private:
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
        deliver({WatchError("failed to wait for file events: " + util::os_error_text(errno), errno)});
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver({WatchError("failed to read file events: " + util::os_error_text(errno), errno)});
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
  WatchTree tree_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> make_inotify_watcher(Handlers handlers) {
  return std::make_unique<InotifyWatcher>(std::move(handlers));
}

}  // namespace zorvane::notify
