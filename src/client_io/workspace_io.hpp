// One connection's workspace: its canonical root, the path rules, file reads and writes, terminals.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "acp/client_requests.hpp"
#include "client_io/terminal_manager.hpp"
#include "client_io/text_file_lines.hpp"
#include "client_io/workspace_files.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::client_io {

/// The lines that a read selected in a file kept open, read again piece by piece as the answer is
/// written.
struct SelectedLines {
  std::string path;  // canonical
  std::shared_ptr<const platform::UniqueFd> file;
  FileRange range;
};

/// A copyable handle: copies share the root and the terminal table. Use on the loop thread only.
/// Nothing outside the canonical root is read, written or used as a terminal's directory, whatever
/// symbolic links or ".." the agent's paths hold.
class WorkspaceIo {
 public:
  /// Canonicalises `cwd` (relative to the host's own directory when relative). Fails with
  /// "resolving workspace root {cwd}" over the OS error.
  static core::Result<WorkspaceIo> create(const std::string& cwd);

  /// The canonical root: absolute, links resolved, no "." or "..".
  [[nodiscard]] const std::string& root() const { return *root_; }
  [[nodiscard]] const TerminalManager& terminals() const { return terminals_; }

  /// The canonical form of an existing absolute path that lies under the root (whole components).
  /// Fails with "ACP filesystem paths must be absolute", "resolving {path}" over the OS error, or
  /// "path {path} is outside workspace {root}".
  [[nodiscard]] core::Result<std::string> existing_path(const std::string& path) const;

  /// `path` unchanged when it is absolute without ".." and its nearest existing ancestor (a link
  /// counting as existing) resolves under the root. Creates nothing. Fails with "ACP write path must
  /// be an absolute path without traversal components", "write path has no existing ancestor",
  /// "resolving {ancestor}" over the OS error, or "path {path} is outside workspace {root}".
  [[nodiscard]] core::Result<std::string> writable_path(const std::string& path) const;

  /// The lines of a file that a read selects (the whole file, or the requested lines), found
  /// without holding the file: on the blocking pool, the whole file is read a piece at a time and
  /// checked to be UTF-8, and the selected lines are located in it. Fails as existing_path, with
  /// "reading {canonical path}" over the read's error, or with "line numbers are 1-based" (checked
  /// after the read).
  [[nodiscard]] boost::asio::awaitable<core::Result<SelectedLines>> select_lines_of_file(
      acp::ReadTextFileRequest request) const;

  /// Creates (0666 less the umask) or rewrites the file in place with the content, on the blocking
  /// pool; a write that does not fit leaves the file as it was. No directory is created; a link at
  /// the path is followed. Fails as writable_path or with "writing {path}" over the write's error.
  [[nodiscard]] boost::asio::awaitable<core::Status> write_text_file(acp::WriteTextFileRequest request) const;

  /// Starts a terminal in the root, or in existing_path of "cwd" (whose failure is returned
  /// unchanged, nothing started); yields its id. A directory that cannot be opened fails as a
  /// start, with "starting terminal command `{command}`" over the OS error.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> create_terminal(
      acp::CreateTerminalRequest request) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<TerminalExitStatus>> wait_for_terminal(
      std::string terminal_id) const;
  [[nodiscard]] boost::asio::awaitable<core::Status> kill_terminal(std::string terminal_id) const;
  [[nodiscard]] boost::asio::awaitable<core::Status> release_terminal(std::string terminal_id) const;

 private:
  explicit WorkspaceIo(std::string root) : root_(std::make_shared<const std::string>(std::move(root))) {}

  std::shared_ptr<const std::string> root_;
  TerminalManager terminals_;
};

}  // namespace teskel::client_io
