// The table of one connection's open permission questions, answered by the extension.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "json/value.hpp"
#include "platform/one_shot.hpp"

namespace teskel::client_io {

/// One open question: where its answer goes and which options the agent offered.
struct PendingPermission {
  platform::OneShotSender<std::optional<std::string>> reply;  // none = cancelled
  std::set<std::string> option_ids;
};

/// One question as the extension is asked it.
struct PermissionQuestion {
  std::string request_id;
  json::Json tool_call;
  json::Json options;
};

/// Puts a question to the extension; false when it cannot be asked (the question is then cancelled).
using AskExtension = std::function<bool(PermissionQuestion)>;

/// Copies share one table. Used on the loop thread only, so the table needs no lock: every taker
/// removes an entry before answering it, so each question is answered at most once.
class PermissionBroker {
 public:
  explicit PermissionBroker(AskExtension ask)
      : ask_(std::move(ask)), pending_(std::make_shared<std::map<std::string, PendingPermission>>()) {}

  /// Puts the agent's RequestPermissionRequest (already read as its ACP type) to the extension and
  /// waits for the answer; yields the RequestPermissionResponse. Never fails: a question that cannot
  /// be asked is answered as cancelled.
  boost::asio::awaitable<json::Json> request(json::Json request) const;

  /// Answers one open question. True when a waiting request received the answer.
  bool resolve(const std::string& request_id, const std::optional<std::string>& option_id) const;

  /// Answers every open question as cancelled and empties the table.
  void cancel_all() const;

 private:
  AskExtension ask_;
  std::shared_ptr<std::map<std::string, PendingPermission>> pending_;
};

}  // namespace teskel::client_io
