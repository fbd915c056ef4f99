#include "connect/client_table.hpp"

#include <utility>

#include "platform/library_lifetime.hpp"

namespace ostrel32 {

std::shared_ptr<ClientSlot> ClientTable::find(std::int32_t id) const {
    std::lock_guard guard(mutex_);
    const auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : it->second;
}

std::optional<std::int32_t> ClientTable::reserve_client_id() {
    std::lock_guard guard(mutex_);
    std::uint32_t candidate = next_id_;
    const auto after = [](std::uint32_t id) { return id >= max_client_id ? 1u : id + 1; };
    for (int tried = 0; tried < max_client_id; ++tried, candidate = after(candidate)) {
        const auto id = static_cast<std::int32_t>(candidate);
        const auto it = slots_.find(id);
        bool free = it == slots_.end();
        if (!free) {
            // A slot whose lock another thread holds is in use; never wait for it here.
            std::unique_lock slot_lock(it->second->lock, std::try_to_lock);
            free = slot_lock.owns_lock() && !it->second->client.has_value();
        }
        if (free) {
            next_id_ = after(candidate);
            return id;
        }
    }
    return std::nullopt;
}

void ClientTable::insert_client(std::int32_t id, Client client) {
    auto slot = std::make_shared<ClientSlot>();
    slot->client = std::move(client);
    {
        std::lock_guard guard(mutex_);
        slots_[id].swap(slot);
    }
    // `slot` now holds the replaced slot, released here without the table lock.
}

bool ClientTable::any_connected() const {
    std::lock_guard guard(mutex_);
    for (const auto& [id, slot] : slots_) {
        std::unique_lock slot_lock(slot->lock, std::try_to_lock);
        if (!slot_lock.owns_lock() || slot->client.has_value()) return true;
    }
    return false;
}

ClientTable& client_table() {
    // Never destroyed at the end of the process. A connected client keeps the library
    // loaded, so an unloading meets none; it frees the table only when no slot is in use,
    // and never disconnects clients or stops their threads (a join there could wait on the
    // loader lock that the unloading itself holds).
    static ClientTable* table = [] {
        auto* created = new ClientTable;
        platform::release_at_unload([created] {
            if (!created->any_connected()) delete created;
        });
        return created;
    }();
    return *table;
}

}  // namespace ostrel32
