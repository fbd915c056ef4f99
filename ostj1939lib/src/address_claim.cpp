// Placeholder that keeps the stack linking until the address-claim procedure lands.
#include "ostj1939lib/address_claim.hpp"

namespace ostj1939lib {

struct AddressClaimManager::Impl {};

AddressClaimManager::AddressClaimManager() : impl_(std::make_unique<Impl>()) {}
AddressClaimManager::AddressClaimManager(std::shared_ptr<SharedDataManager>, std::uint32_t, std::int32_t)
    : impl_(std::make_unique<Impl>()) {}
AddressClaimManager::~AddressClaimManager() = default;
void AddressClaimManager::set_sender(std::optional<CommandSender>) {}
J1939Result<std::optional<J1939Message>> AddressClaimManager::start_claim(std::uint8_t, std::uint64_t) {
    return ost::fail(error_code::invalid_argument, "Address claim not available");
}
std::optional<TxCommand> AddressClaimManager::handle_address_claimed(const J1939Message&, bool) { return {}; }
std::vector<TxCommand> AddressClaimManager::handle_request(const J1939Message&) { return {}; }
std::optional<Instant> AddressClaimManager::on_timer() { return {}; }
J1939Result<std::optional<TxCommand>> AddressClaimManager::release(std::uint8_t) {
    return ost::fail(error_code::invalid_argument, "Address not claimed");
}
std::vector<std::uint8_t> AddressClaimManager::channel_addresses(bool) const { return {}; }
void AddressClaimManager::remove_leftovers() {}

}  // namespace ostj1939lib
