#include "util/remote_file_system.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace zorvane::util {

namespace {

// Not in linux/magic.h.
constexpr unsigned long kGfs2SuperMagic = 0x01161970;

constexpr std::array<unsigned long, 13> kRemoteFileSystems{
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,  CEPH_SUPER_MAGIC, V9FS_MAGIC,
    AFS_SUPER_MAGIC, AFS_FS_MAGIC,    CODA_SUPER_MAGIC, OCFS2_SUPER_MAGIC, FUSE_SUPER_MAGIC, kGfs2SuperMagic,
    0x564c /* NCP */};

}  // namespace

bool on_remote_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  // f_type is signed on some ABIs; the magic numbers are 32-bit.
  const auto type = static_cast<unsigned long>(static_cast<unsigned int>(info.f_type));
  return std::find(kRemoteFileSystems.begin(), kRemoteFileSystems.end(), type) != kRemoteFileSystems.end();
}

}  // namespace zorvane::util
