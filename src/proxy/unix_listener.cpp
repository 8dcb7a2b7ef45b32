/*
 * Creates the proxy's Unix listening socket and later removes its file. Removal uses the device
 * and inode recorded at bind time, so a file that another process put at the path is left alone.
 */
#include "proxy/unix_listener.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zorvane::proxy {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void bind_failed(const fs::path& path, int error) {
  throw util::Error("failed to bind world capability proxy socket " + path.string() + ": " +
                    util::os_error_text(error));
}

}  // namespace

UnixListener listen_unix(const fs::path& path) {
  struct stat info {};
  // Only a socket is unlinked. A regular file or folder at the path stays, and the bind below then
  // fails.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  // A path longer than sockaddr_un holds is reached through its folder's descriptor.
  const util::UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) bind_failed(path, errno);
  // The descriptor's /proc link names the folder in a few bytes, so the bound path fits sun_path
  // however deep the folder is.
  const std::string short_path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (short_path.size() >= sizeof address.sun_path) bind_failed(path, ENAMETOOLONG);
  // Copies the terminating NUL too, which the size check above leaves room for.
  std::memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
  UnixListener listener;
  listener.fd = util::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.fd) bind_failed(path, errno);
  if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd.get(), SOMAXCONN) != 0 || ::lstat(path.c_str(), &info) != 0) {
    bind_failed(path, errno);
  }
  listener.device = info.st_dev;
  listener.inode = info.st_ino;
  return listener;
}

void remove_unix_socket(const fs::path& path, const UnixListener& listener) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == listener.device &&
      info.st_ino == listener.inode) {
    ::unlink(path.c_str());
  }
}

}  // namespace zorvane::proxy
