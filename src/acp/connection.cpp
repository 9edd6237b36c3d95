// The connection handle, pending requests, the handler table and the transport.
#include "acp/connection.hpp"

#include "acp/connection_state.hpp"
#include "acp/message.hpp"

namespace teskel::acp {

PendingRequest::PendingRequest(std::shared_ptr<detail::PendingSlot> slot, std::weak_ptr<detail::ConnectionState> state)
    : slot_(std::move(slot)), state_(std::move(state)) {}

PendingRequest::PendingRequest(PendingRequest&& other) noexcept = default;

// Forgets this object's own request first, so that request leaves the pending map and stops its
// timer before the other's slot is taken over.
PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    forget();
    slot_ = std::move(other.slot_);
    state_ = std::move(other.state_);
  }
  return *this;
}

PendingRequest::~PendingRequest() { forget(); }

// Only an unsettled slot is still in the pending map and may have a live deadline timer. Erasing
// its id makes take_pending drop a later answer with that id.
void PendingRequest::forget() {
  if (!slot_) return;
  if (!slot_->settled) {
    if (auto state = state_.lock()) state->pending.erase(slot_->id);
    slot_->deadline.reset();
  }
  slot_.reset();
}

// Needs a slot, so it must not be called on a request that has been moved from.
bool PendingRequest::ready() const { return slot_->settled; }

boost::asio::awaitable<void> PendingRequest::wait_ready() {
  // The local copy keeps the slot alive across the wait even if this object is moved or forgets
  // meanwhile. The loop checks `settled` again after every wake.
  auto slot = slot_;
  while (!slot->settled) co_await slot->ready->wait();
}

RequestResult PendingRequest::take() {
  // A missing outcome means it was already taken, so a second take reports "connection closed".
  if (!slot_->outcome) return std::unexpected(RequestFailure::connection_closed());
  RequestResult result = std::move(*slot_->outcome);
  slot_->outcome.reset();
  return result;
}

boost::asio::awaitable<RequestResult> PendingRequest::result() {
  co_await wait_ready();
  co_return take();
}

PendingRequest Connection::start_request(std::string_view method, const Json& params) {
  return start_request_until(method, params, std::nullopt);
}

boost::asio::awaitable<RequestResult> Connection::request(std::string_view method, const Json& params) {
  PendingRequest pending = start_request(method, params);
  co_return co_await pending.result();
}

PendingRequest Connection::start_request_until(std::string_view method, const Json& params,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto state = state_.lock();
  if (!state || !state->open) {
    // Settled at once, with id 0 and no state, so forget() has nothing to erase and wait_ready()
    // never waits.
    auto slot = std::make_shared<detail::PendingSlot>(0);
    slot->settle(std::unexpected(RequestFailure::connection_closed()));
    return PendingRequest(std::move(slot), {});
  }
  // Ids start at 1 and only increase. The connection was just checked to be open, so queue cannot
  // fail here.
  const std::int64_t id = state->next_id++;
  (void)state->queue([&](std::string& out) { append_request(out, id, method, params); },
                     detail::LineOrigin::our_request);
  auto slot = std::make_shared<detail::PendingSlot>(id);
  slot->ready.emplace(state->executor);
  if (deadline) {
    slot->deadline.emplace(state->executor, *deadline);
    slot->deadline->async_wait(
        [weak_slot = std::weak_ptr(slot), weak_state = std::weak_ptr(state)](const boost::system::error_code& error) {
          if (error) return;
          auto expired = weak_slot.lock();
          if (!expired || expired->settled) return;
          if (auto owner = weak_state.lock()) owner->pending.erase(expired->id);
          expired->settle(std::unexpected(RequestFailure::deadline_elapsed()));
        });
  }
  state->pending.emplace(id, slot);
  return PendingRequest(std::move(slot), state);
}

ProtocolResult<void> Connection::notify(std::string_view method, const Json& params) {
  auto state = state_.lock();
  if (!state) return std::unexpected(detail::closed_error());
  return state->queue([&](std::string& out) { append_notification(out, method, params); });
}

const Handlers::Entry* Handlers::find(std::string_view method) const {
  // The scan stops at the first entry with this method, so for a duplicated method the earliest
  // registration wins.
  for (const auto& entry : entries_) {
    if (entry.method == method) return &entry;
  }
  return nullptr;
}

}  // namespace teskel::acp
