// The workspace's file work: canonical paths, and files and directories opened beneath the root.
#pragma once

#include <string>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::client_io {

/// The OS's canonical form of an existing path: absolute, every link resolved.
core::Result<std::string> canonicalize(const std::string& path);

/// True when `path` equals `root` or lies below it by whole components (/w/apple is not under /w/app).
bool lies_under(const std::string& path, const std::string& root);

/// "path {path} is outside workspace {root}".
core::Error outside_workspace(const std::string& path, const std::string& root);

/// True when fallocate's `error` says only that space cannot be reserved here (the file system,
/// the kernel or a seccomp filter does not offer it), so the write goes ahead unreserved; false
/// when it fails the write (no space, quota, I/O error).
bool reservation_unsupported(int error);

// Each opening below resolves its canonical path again from a descriptor of the root, one
// component at a time and following no link, and checks where the opened descriptor really lies:
// whatever is swapped into the tree meanwhile, nothing outside the root is opened, created, read,
// written or entered.

/// The regular file `canonical` (the canonical form of `requested`, under `root`) opened for
/// reading. Fails with "reading {canonical}" over the cause, or as outside the workspace.
core::Result<platform::UniqueFd> open_file_to_read(const std::string& requested, const std::string& canonical,
                                                   const std::string& root);

/// Writes `content` to the file at `path` in place, creating it (0666 less the umask) when nothing
/// stands there; a link at `path` is followed. The new length is reserved before the old content is
/// touched, so a write that does not fit on the file system leaves the file as it was, and a file
/// that the failed write created is taken away again. Blocks. Fails with "writing {path}" over the
/// cause, or as outside the workspace.
core::Status write_whole_file(const std::string& path, const std::string& content, const std::string& root);

/// The directory `canonical` (the canonical form of `requested`, under `root`) opened as a place
/// to start a process in. Fails with `context` over the OS error, or as outside the workspace.
core::Result<platform::UniqueFd> open_working_directory(const std::string& requested, const std::string& canonical,
                                                        const std::string& root, const std::string& context);

}  // namespace teskel::client_io
