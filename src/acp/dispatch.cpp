// Routes each incoming message: answers to pending requests, requests and notifications to their handlers.
#include <exception>

#include "acp/connection_state.hpp"
#include "acp/message.hpp"
#include "json/tree_release.hpp"

namespace teskel::acp::detail {

namespace {

/// Moves "params" out of the message; null when absent.
Json take_params(Json& message) {
  const auto params = message.find("params");
  return params == message.end() ? Json() : std::move(*params);
}

/// Reads a request's params and binds them to its handler; a reader that throws counts as an
/// internal error.
ProtocolResult<Handlers::BoundRequest> bind_request(const Handlers::Entry& entry, Json&& params) {
  try {
    auto bound = entry.request(std::move(params));
    if (!bound) return std::unexpected(ProtocolError::invalid_params());
    return std::move(*bound);
  } catch (const std::exception&) {
    return std::unexpected(ProtocolError::internal_error());
  }
}

}  // namespace

void ConnectionState::dispatch(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Json message;
  std::string_view id_text;
  if (!parse_message(line, message, id_text)) {
    on_unreadable(line);
    return;
  }
  dispatch_read(message, id_text, line.size());
}

void ConnectionState::dispatch_read(Json& message, std::string_view id_text, std::size_t line_bytes) {
  switch (classify(message)) {
    case MessageKind::notification: on_notification(message); break;
    case MessageKind::request: on_request(message, id_text, line_bytes); break;
    case MessageKind::response: on_response(message); break;
    case MessageKind::invalid: on_invalid(message, id_text); break;
  }
  json::release_json_tree(message);  // what the handlers left of it
}

void ConnectionState::on_notification(Json& message) {
  const Handlers::Entry* entry = handlers.find(message.find("method")->get_ref<const std::string&>());
  if (entry == nullptr || !entry->notification) return;  // notifications are never answered
  try {
    entry->notification(take_params(message), self);
  } catch (const std::exception&) {
    // A handler that throws loses its own notification only; the connection goes on.
  }
}

void ConnectionState::on_request(Json& message, std::string_view id_text, std::size_t line_bytes) {
  if (!is_request_id(*message.find("id"))) {
    answer_error(RequestId{}, ProtocolError::invalid_request());
    return;
  }
  RequestId id{std::string(id_text)};
  const Handlers::Entry* entry = handlers.find(message.find("method")->get_ref<const std::string&>());
  if (entry == nullptr || !entry->request) {
    answer_error(id, ProtocolError::method_not_found());
    return;
  }
  ProtocolResult<Handlers::BoundRequest> bound = bind_request(*entry, take_params(message));
  if (!bound) {
    answer_error(id, bound.error());
    return;
  }
  held_request_bytes += line_bytes;
  if (entry->answer_size == AnswerSize::small) {
    start_request(std::move(*bound), std::move(id), RequestHold{line_bytes, false});
    return;
  }
  waiting_requests.push_back(WaitingRequest{std::move(*bound), std::move(id), line_bytes});
  start_waiting_requests();
}

void ConnectionState::start_request(Handlers::BoundRequest request, RequestId id, RequestHold hold) {
  // Each request runs on its own, so a long one never holds back the messages after it.
  tasks.spawn(request(Responder(weak_from_this(), std::move(id), hold), self));
}

void ConnectionState::start_waiting_requests() {
  // A request that answers at once lets go of its hold inside start_request, which calls back
  // here; the loop below then goes on, so the stack does not grow with the number waiting.
  if (starting) return;
  starting = true;
  while (open && !waiting_requests.empty() && large_in_progress < options.max_large_answers_in_progress &&
         waiting_bytes() < options.max_waiting_answer_bytes) {
    WaitingRequest next = std::move(waiting_requests.front());
    waiting_requests.pop_front();
    ++large_in_progress;
    start_request(std::move(next.request), std::move(next.id), RequestHold{next.bytes, true});
  }
  starting = false;
}

std::shared_ptr<PendingSlot> ConnectionState::take_pending(const Json& id) {
  std::int64_t key = 0;
  if (id.is_number_unsigned()) {
    if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
    key = static_cast<std::int64_t>(id.get<std::uint64_t>());
  } else if (id.is_number_integer()) {
    key = id.get<std::int64_t>();
  } else {
    return nullptr;  // not one of our ids
  }
  const auto found = pending.find(key);
  if (found == pending.end()) return nullptr;  // unknown, or already timed out or forgotten
  auto slot = std::move(found->second);
  pending.erase(found);
  return slot;
}

void ConnectionState::on_response(Json& message) {
  auto slot = take_pending(*message.find("id"));
  if (!slot) return;
  const auto error = message.find("error");
  if (error != message.end() && !error->is_null()) {
    slot->settle(std::unexpected(RequestFailure::answered(read_error_object(*error))));
  } else {
    const auto result = message.find("result");
    slot->settle(result == message.end() ? Json() : std::move(*result));
  }
}

void ConnectionState::on_unreadable(std::string_view line) {
  const UnreadableLine seen = inspect_unreadable(line);
  switch (seen.shape) {
    case UnreadableLine::Shape::not_json:
      // Nobody can tell the id of text that is not JSON; JSON-RPC answers it with a null id.
      answer_error(RequestId{}, ProtocolError::parse_error());
      return;
    case UnreadableLine::Shape::not_object: return;  // like any value that is not a message
    case UnreadableLine::Shape::object: break;
  }
  if (!seen.has_id) return;  // a notification
  if (!seen.has_method) {
    // An answer to one of our requests that we cannot represent still ends that request.
    if (!seen.has_result_or_error || !seen.id) return;
    if (auto slot = take_pending(*seen.id)) slot->settle(std::unexpected(RequestFailure::unreadable_answer()));
    return;
  }
  // Told by the grammar, as the id may not read: an object, an array or a boolean is no request
  // id; a number is answered as written, also one that no double holds; a string that does not
  // read (a lone surrogate, bytes that are not UTF-8) cannot be written back. A request whose id
  // cannot be used is still answered, with a null id, so that the agent does not wait for ever.
  const char first = seen.id_text.empty() ? '\0' : seen.id_text.front();
  const bool number = first == '-' || (first >= '0' && first <= '9');
  if (first == '{' || first == '[' || first == 't' || first == 'f' || (!seen.id && !number)) {
    answer_error(RequestId{}, ProtocolError::invalid_request());
    return;
  }
  const RequestId id{std::string(seen.id_text)};
  if (!seen.method || seen.flawed_outside_params) {
    answer_error(id, ProtocolError::invalid_request());
    return;
  }
  const Handlers::Entry* entry = handlers.find(*seen.method);
  if (entry == nullptr || !entry->request) {
    answer_error(id, ProtocolError::method_not_found());
    return;
  }
  if (!seen.id) {
    // A number that no double holds: its text is all an answer needs. Read again taking it as
    // such, a line that then reads is served as it would be with any other id.
    Json message;
    std::string_view id_text;
    if (parse_message(line, message, id_text, IdNumbers::any_size)) {
      dispatch_read(message, id_text, line.size());
      return;
    }
  }
  // What does not read is something in the params.
  answer_error(id, ProtocolError::invalid_params());
}

void ConnectionState::on_invalid(Json& message, std::string_view id_text) {
  // Only a message that names a method and carries an id can be told what was wrong; an id that
  // is no request id (an object, an array, a boolean) is answered as null.
  if (!message.is_object() || !message.contains("method")) return;
  const auto id = message.find("id");
  if (id == message.end()) return;
  answer_error(is_request_id(*id) ? RequestId{std::string(id_text)} : RequestId{}, ProtocolError::invalid_request());
}

void ConnectionState::answer_error(const RequestId& id, const ProtocolError& error) {
  (void)queue([&](std::string& out) { append_error(out, id, error); });
}

}  // namespace teskel::acp::detail
