// Where an open descriptor lies in the directory tree: from /proc, or by climbing without it.
#pragma once

#include <string>

#include "core/error.hpp"

namespace teskel::platform {

/// The path that the kernel gives the open descriptor `fd` in /proc/self/fd: where it lies now.
/// Fails where /proc is not mounted (some sandboxes and minimal containers) or cannot be read.
core::Result<std::string> descriptor_path(int fd);

/// Whether the open directory `dir` lies now at or below `root` (an absolute path without links),
/// found without /proc: from `dir` up by "..", each directory's device and inode are compared with
/// those of `root`, which is reached from "/" without following any link, so that a link swapped
/// into the root's path is not taken for it. Reaching the top of the tree first means outside.
core::Result<bool> directory_lies_within(int dir, const std::string& root);

}  // namespace teskel::platform
