#pragma once
// The process-wide table from client id (1 to 127) to a client slot.
//
// A slot, once in the table, stays there until a later connect replaces it with a new slot
// under the same id. An empty slot is a disconnected client. Exports take their own
// reference to a slot, so a replaced slot lives until the last of them lets go.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "connect/client.hpp"

namespace ostrel32 {

struct ClientSlot {
    std::mutex lock;
    std::optional<Client> client;  // guarded by `lock`; empty when disconnected
};

class ClientTable {
public:
    static constexpr std::int32_t max_client_id = 127;

    // The slot under `id`, or null when the id was never handed out.
    std::shared_ptr<ClientSlot> find(std::int32_t id) const;

    // The next free id, searching on from where the last search stopped; none when all
    // 127 are in use. The id is not marked: the caller holds the configuration lock
    // until it has inserted the client or given up.
    std::optional<std::int32_t> reserve_client_id();

    // Puts a new slot holding `client` under `id`, replacing the old slot, if any.
    void insert_client(std::int32_t id, Client client);

    // Whether a slot holds a client, or is in use by another thread.
    bool any_connected() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, std::shared_ptr<ClientSlot>> slots_;
    std::uint32_t next_id_ = 1;
};

// The table of this process, created on first use.
ClientTable& client_table();

}  // namespace ostrel32
