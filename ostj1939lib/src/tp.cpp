// Placeholder that keeps the stack linking until the transport protocol lands.
#include "ostj1939lib/tp.hpp"

namespace ostj1939lib {

struct TpManager::Impl {};

TpManager::TpManager() : impl_(std::make_unique<Impl>()) {}
TpManager::TpManager(std::shared_ptr<SharedDataManager>, std::uint32_t, std::int32_t)
    : impl_(std::make_unique<Impl>()) {}
TpManager::~TpManager() = default;
void TpManager::set_senders(CommandSender, EventSender) {}
J1939Status TpManager::set_option(std::uint32_t, std::uint32_t) { return {}; }
J1939Result<std::uint32_t> TpManager::get_option(std::uint32_t) const { return 0u; }
J1939Status TpManager::send(J1939Message, std::optional<std::uint32_t>) {
    return ost::fail(error_code::wrong_state, "TP handler not initialized");
}
void TpManager::handle_frame(const J1939Message&) {}
void TpManager::on_tx_ack(const J1939Message&) {}
std::optional<Instant> TpManager::handle_timeouts() { return {}; }
void TpManager::close_all() {}
void TpManager::set_claimed(std::uint8_t, bool) {}
void TpManager::remove_claimed(std::uint8_t) {}

}  // namespace ostj1939lib
