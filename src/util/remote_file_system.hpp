#pragma once

namespace zorvane::util {

// Whether the open file `fd` lies on a file system another machine or process serves (NFS, SMB,
// Ceph, 9p, AFS, Coda, OCFS2, GFS2, FUSE), where even a write without sync may wait on that
// server for as long as it likes. True also when the file system cannot be told.
bool on_remote_file_system(int fd);

}  // namespace zorvane::util
