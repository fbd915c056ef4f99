// Address claim of one J1939 channel. Claims live in the channel's own list or in the
// claim entries of the shared table, where local channels of every process on the same
// CAN channel (same bus key) may hold one address together. They then act as one node
// whose NAME is the lowest among them: the entry with that NAME is the protector, the
// only one that sends Address Claimed or Cannot Claim and answers requests.
//
// Every operation scans the entries once: the own list directly, the shared table under
// its named mutex. Log records are collected during the scan and written after the
// mutex is released, so no other process waits on a logger.
#include "ostj1939lib/address_claim.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/system.hpp"

namespace ostj1939lib {
namespace {

constexpr std::string_view claim_log_target = "ostj1939lib::address_claim";
constexpr std::uint8_t highest_claimable_address = 253;
constexpr auto claim_wait = std::chrono::milliseconds(250);
constexpr std::uint8_t claim_priority = 6;

// Log records of one operation, written once the table is unlocked.
class Notes {
public:
    Notes() = default;
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;
    ~Notes() {
        for (const auto& [level, text] : lines_) logging::log(level, claim_log_target, std::nullopt, "{}", text);
    }

    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        lines_.emplace_back(logging::Level::Info, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        lines_.emplace_back(logging::Level::Warn, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        lines_.emplace_back(logging::Level::Error, fmt::format(format, std::forward<Args>(args)...));
    }

private:
    std::vector<std::pair<logging::Level, std::string>> lines_;
};

bool in_use(const AddressClaimEntry& entry) { return entry.state != AddressClaimState::Unclaimed; }

void clear_entry(AddressClaimEntry& entry) { entry = AddressClaimEntry{}; }

std::uint64_t name_of(const J1939Message& message) {
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < 8; ++i) name |= static_cast<std::uint64_t>((*message.data)[i]) << (8 * i);
    return name;
}

// Whether `candidate` protects an address rather than `found`: the lower NAME, and
// between equal NAMEs the entry that already carries the flag.
bool protects_before(const AddressClaimEntry& candidate, const AddressClaimEntry* found) {
    if (found == nullptr || candidate.name < found->name) return true;
    return candidate.name == found->name && candidate.protector != 0 && found->protector == 0;
}

TxCommand send_at(J1939Message message, Instant not_before) {
    return TxSend{std::move(message), std::nullopt, not_before};
}

}  // namespace

std::uint32_t claim_delay_ms(std::uint64_t name, std::uint8_t address) {
    std::uint8_t bytes[9];
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(name >> (8 * i));
    bytes[8] = address;
    return fnv1a(bytes, sizeof bytes) % 154u;
}

J1939Message address_claimed_message(std::uint8_t address, std::uint64_t name) {
    J1939Message message;
    message.header.pgn = pgn_address_claimed;
    message.header.priority = claim_priority;
    message.header.source_address = address;
    message.header.destination_address = global_address;
    std::vector<std::uint8_t> data(8);
    for (std::size_t i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(name >> (8 * i));
    message.data = std::move(data);
    return message;
}

J1939Message cannot_claim_message(std::uint64_t name) { return address_claimed_message(null_address, name); }

struct AddressClaimManager::Impl {
    std::optional<CommandSender> sender;
    std::vector<AddressClaimEntry> own;         // used while `shared` is empty
    std::shared_ptr<SharedDataManager> shared;  // the shared table's claim entries
    std::uint32_t bus_key = 0;
    std::int32_t channel_handle = 0;
    std::function<Instant()> clock = monotonic_now;

    // Runs `scan` over the store's entries: the own list, or the shared table's claims
    // with its named mutex held.
    template <typename F>
    auto with_entries(F&& scan) {
        if (shared) {
            return shared->with_table(
                [&](SharedAddressTable& table) { return scan(std::span<AddressClaimEntry>(table.claims)); });
        }
        return scan(std::span<AddressClaimEntry>(own));
    }

    bool on_this_bus(const AddressClaimEntry& entry) const { return in_use(entry) && entry.bus_key == bus_key; }
    bool mine(const AddressClaimEntry& entry) const {
        return on_this_bus(entry) && entry.channel_handle == static_cast<std::uint32_t>(channel_handle);
    }

    // The protector of `address` on this bus: the holder with the lowest NAME.
    AddressClaimEntry* protector_of(std::span<AddressClaimEntry> entries, std::uint8_t address) const {
        AddressClaimEntry* found = nullptr;
        for (auto& entry : entries) {
            if (on_this_bus(entry) && entry.address == address && protects_before(entry, found)) found = &entry;
        }
        return found;
    }

    void post(TxCommand command) const {
        if (sender) (void)sender->send(std::move(command));
    }

    // Frees the entries of ended processes before an operation decides who holds an
    // address: nobody joins the half-done claim of a process that can no longer finish
    // it, and a protector that ended hands its part to the holder with the lowest NAME
    // left, as a release does. When that holder is this channel's, in state Claimed, its
    // transmit thread hears at once that the transport protocol answers for the address
    // now; holders of other channels find the flag when their next frame for it arrives.
    void take_over_from_ended(std::span<AddressClaimEntry> entries, Notes& notes) const {
        if (!shared) return;
        for (const AddressClaimEntry& gone : reclaim_dead_claims(entries)) {
            notes.warn("Reclaimed address claim for address {:02X}, channel {}, client {} of ended process {}",
                       gone.address, gone.bus_key, gone.channel_handle, gone.owner_process);
            if (gone.protector == 0 || gone.bus_key != bus_key) continue;
            for (const AddressClaimEntry& entry : entries) {
                if (mine(entry) && entry.address == gone.address && entry.protector != 0 &&
                    entry.state == AddressClaimState::Claimed) {
                    notes.info("Address {:02X} on channel {} now protected by client {}", entry.address, bus_key,
                               channel_handle);
                    post(TxEvent{entry.address, AddressClaimState::Claimed, true, false});
                }
            }
        }
    }

    void set_state(AddressClaimEntry& entry, AddressClaimState state, Notes& notes) const {
        entry.state = state;
        notes.info("Address {:02X} on channel {} changing state to {}", entry.address, bus_key, state_name(state));
        post(TxEvent{entry.address, state, entry.protector != 0, true});
    }
};

AddressClaimManager::AddressClaimManager() : impl_(std::make_unique<Impl>()) {}

AddressClaimManager::AddressClaimManager(std::int32_t channel_handle) : impl_(std::make_unique<Impl>()) {
    impl_->channel_handle = channel_handle;
}

AddressClaimManager::AddressClaimManager(std::shared_ptr<SharedDataManager> shared, std::uint32_t bus_key,
                                         std::int32_t channel_handle)
    : impl_(std::make_unique<Impl>()) {
    impl_->shared = std::move(shared);
    impl_->bus_key = bus_key;
    impl_->channel_handle = channel_handle;
}

AddressClaimManager::~AddressClaimManager() {
    if (impl_) remove_leftovers();
}

void AddressClaimManager::set_sender(std::optional<CommandSender> sender) { impl_->sender = std::move(sender); }

void AddressClaimManager::set_clock(std::function<Instant()> clock) {
    impl_->clock = clock ? std::move(clock) : std::function<Instant()>(monotonic_now);
}

J1939Result<std::optional<J1939Message>> AddressClaimManager::start_claim(std::uint8_t address, std::uint64_t name) {
    Impl& self = *impl_;
    Notes notes;
    if (address > highest_claimable_address) {
        notes.error("Invalid source address");
        return ost::fail(error_code::invalid_argument, "Invalid source address");
    }
    const Instant deadline = self.clock() + claim_wait;

    struct Outcome {
        std::optional<J1939Error> error;
        bool protector = false;
    };
    auto already_in_use = [&] {
        notes.error("Address already in use");
        return Outcome{J1939Error{error_code::invalid_argument, "Address already in use"}};
    };
    auto fill = [&](AddressClaimEntry& entry, AddressClaimState state, bool protector) {
        entry = AddressClaimEntry{};
        entry.set_deadline(deadline);
        entry.bus_key = self.bus_key;
        entry.channel_handle = static_cast<std::uint32_t>(self.channel_handle);
        entry.owner_process = platform::current_process_id();
        entry.owner_start_stamp = platform::current_process_start_stamp();
        entry.name = name;
        entry.state = state;
        entry.address = address;
        entry.protector = protector ? 1 : 0;
    };

    Outcome outcome;
    if (!self.shared) {
        for (const auto& entry : self.own) {
            if (entry.address == address) return ost::fail(*already_in_use().error);
        }
        AddressClaimEntry entry;
        fill(entry, AddressClaimState::ClaimSent, true);
        self.own.push_back(entry);
        outcome.protector = true;
    } else {
        outcome = self.with_entries([&](std::span<AddressClaimEntry> entries) {
            self.take_over_from_ended(entries, notes);
            AddressClaimEntry* current = nullptr;  // the protector among other channels
            AddressClaimEntry* slot = nullptr;
            for (auto& entry : entries) {
                if (!in_use(entry)) {
                    if (slot == nullptr) slot = &entry;
                    continue;
                }
                if (!self.on_this_bus(entry) || entry.address != address) continue;
                if (self.mine(entry)) return already_in_use();
                if (protects_before(entry, current)) current = &entry;
            }
            if (slot == nullptr) {
                notes.error("Maximum number of address claims reached");
                return Outcome{J1939Error{error_code::address_list_full, "Address list is full"}};
            }
            const bool protector = current == nullptr || name < current->name;
            AddressClaimState state = AddressClaimState::ClaimSent;
            if (!protector) {
                state = current->state;
            } else if (current != nullptr && current->state == AddressClaimState::Claimed) {
                state = AddressClaimState::Claimed;
            }
            if (protector && current != nullptr) {
                for (auto& entry : entries) {
                    if (self.on_this_bus(entry) && entry.address == address) entry.protector = 0;
                }
            }
            fill(*slot, state, protector);
            return Outcome{std::nullopt, protector};
        });
        if (outcome.error) return ost::fail(std::move(*outcome.error));
    }

    notes.info("Starting address claim for SA {:02X}", address);
    if (!self.sender) {
        notes.error("No subscriber registered before claiming address");
    } else {
        self.post(TxScheduleTimeout{deadline});
    }
    if (!outcome.protector) return std::optional<J1939Message>{};
    return std::optional<J1939Message>{address_claimed_message(address, name)};
}

std::optional<Instant> AddressClaimManager::on_timer() {
    Impl& self = *impl_;
    Notes notes;
    const Instant now = self.clock();
    return self.with_entries([&](std::span<AddressClaimEntry> entries) {
        std::optional<Instant> earliest;
        for (auto& entry : entries) {
            if (!self.mine(entry) || entry.state == AddressClaimState::CannotClaim) continue;
            const auto deadline = entry.deadline();
            if (!deadline) continue;
            if (*deadline <= now) {
                self.set_state(entry, AddressClaimState::Claimed, notes);
                notes.info("Successfully claimed address {:02X} for channel {}, client {}", entry.address,
                           self.bus_key, self.channel_handle);
                entry.set_deadline(std::nullopt);
            } else if (!earliest || *deadline < *earliest) {
                earliest = deadline;
            }
        }
        return earliest;
    });
}

void AddressClaimManager::claim_again() {
    Impl& self = *impl_;
    if (!self.sender) return;
    Notes notes;
    const Instant now = self.clock();
    const Instant deadline = now + claim_wait;
    struct Restarted {
        std::size_t claims = 0;
        std::vector<J1939Message> announcements;  // of the protectors among them
    };
    const Restarted restarted = self.with_entries([&](std::span<AddressClaimEntry> entries) {
        Restarted found;
        for (auto& entry : entries) {
            if (!self.mine(entry) || entry.state == AddressClaimState::CannotClaim) continue;
            // Not reported: the application hears of it again when the wait is over.
            entry.state = AddressClaimState::ClaimSent;
            entry.set_deadline(deadline);
            ++found.claims;
            notes.info("Claiming address {:02X} again on channel {}", entry.address, self.bus_key);
            if (entry.protector != 0) found.announcements.push_back(address_claimed_message(entry.address, entry.name));
        }
        return found;
    });
    if (restarted.claims == 0) return;
    for (const J1939Message& message : restarted.announcements) self.post(send_at(message, now));
    self.post(TxScheduleTimeout{deadline});
}

std::optional<TxCommand> AddressClaimManager::handle_address_claimed(const J1939Message& message, bool local) {
    // A frame that cannot carry a whole NAME is no claim: it neither starts a contest
    // nor confirms a holder.
    if (message.size() < 8) return std::nullopt;
    Impl& self = *impl_;
    Notes notes;
    const std::uint8_t sa = message.header.source_address;
    const std::uint64_t name_in = name_of(message);
    const Instant now = self.clock();

    return self.with_entries([&](std::span<AddressClaimEntry> entries) -> std::optional<TxCommand> {
        self.take_over_from_ended(entries, notes);
        AddressClaimEntry* protector = self.protector_of(entries, sa);
        if (protector == nullptr) return std::nullopt;

        if (local) {
            // Local holders meet in the shared table; another local handle's claim only
            // confirms that the address is held on this computer.
            if (self.shared && name_in == protector->name && protector->state == AddressClaimState::Claimed) {
                self.post(TxEvent{sa, AddressClaimState::Claimed, self.mine(*protector), false});
            }
            return std::nullopt;
        }

        if (name_in < protector->name || protector->state == AddressClaimState::CannotClaim) {
            AddressClaimEntry* held = nullptr;
            for (auto& entry : entries) {
                if (self.mine(entry) && entry.address == sa) {
                    held = &entry;
                    break;
                }
            }
            if (held == nullptr) return std::nullopt;
            self.set_state(*held, AddressClaimState::CannotClaim, notes);
            notes.info("Other node has higher priority, giving up address {:02X}", sa);
            if (held->protector == 0) return std::nullopt;
            notes.info("We were protector for address {:02X}, sending Cannot Claim", sa);
            return send_at(cannot_claim_message(held->name),
                           now + std::chrono::milliseconds(claim_delay_ms(held->name, sa)));
        }

        if (!self.mine(*protector)) return std::nullopt;
        notes.info("We have higher priority, defending address {:02X}", sa);
        if (protector->state != AddressClaimState::Claimed) return std::nullopt;
        return send_at(address_claimed_message(sa, protector->name), now);
    });
}

std::vector<TxCommand> AddressClaimManager::handle_request(const J1939Message& request) {
    Impl& self = *impl_;
    Notes notes;
    const std::uint8_t requester = request.header.source_address;
    const std::uint8_t destination = request.header.destination_address;
    const Instant now = self.clock();
    return self.with_entries([&](std::span<AddressClaimEntry> entries) {
        self.take_over_from_ended(entries, notes);
        std::vector<TxCommand> answers;
        for (const auto& entry : entries) {
            if (!self.mine(entry) || entry.protector == 0 || entry.state == AddressClaimState::ClaimSent) continue;
            if (destination != global_address && entry.address != destination) continue;
            notes.info("Responding to AC request from SA {:02X} with our address {:02X} (channel {})", requester,
                       entry.address, self.bus_key);
            auto answer = entry.state == AddressClaimState::CannotClaim ? cannot_claim_message(entry.name)
                                                                         : address_claimed_message(entry.address, entry.name);
            answers.push_back(
                send_at(std::move(answer), now + std::chrono::milliseconds(claim_delay_ms(entry.name, entry.address))));
        }
        return answers;
    });
}

J1939Result<std::optional<TxCommand>> AddressClaimManager::release(std::uint8_t address) {
    Impl& self = *impl_;
    Notes notes;
    const Instant now = self.clock();

    if (!self.shared) {
        auto it = std::find_if(self.own.begin(), self.own.end(),
                               [&](const AddressClaimEntry& entry) { return entry.address == address; });
        if (it == self.own.end()) return ost::fail(error_code::invalid_argument, "Address not claimed");
        self.own.erase(it);
        notes.info("Address {:02X} on channel {} released", address, self.bus_key);
        return std::optional<TxCommand>{};
    }

    struct Outcome {
        bool found = false;
        std::optional<TxCommand> send;
    };
    const Outcome outcome = self.with_entries([&](std::span<AddressClaimEntry> entries) {
        self.take_over_from_ended(entries, notes);
        AddressClaimEntry* held = nullptr;
        for (auto& entry : entries) {
            if (self.mine(entry) && entry.address == address) {
                held = &entry;
                break;
            }
        }
        if (held == nullptr) return Outcome{};
        const bool was_protector = held->protector != 0;
        clear_entry(*held);
        AddressClaimEntry* successor = was_protector ? self.protector_of(entries, address) : nullptr;
        if (successor == nullptr) {
            notes.info("Address {:02X} on channel {} released", address, self.bus_key);
            return Outcome{true};
        }
        successor->protector = 1;
        // A holder that has lost the address to another node keeps quiet: it answers
        // requests with Cannot Claim but never claims the address again.
        if (successor->state == AddressClaimState::CannotClaim) {
            notes.info("Address {:02X} on channel {} released", address, self.bus_key);
            return Outcome{true};
        }
        notes.info("Address {:02X} on channel {} now claimed by another client", address, self.bus_key);
        return Outcome{true, send_at(address_claimed_message(address, successor->name), now)};
    });
    if (!outcome.found) return ost::fail(error_code::invalid_argument, "Address not claimed");
    return outcome.send;
}

bool AddressClaimManager::protects_shared(std::uint8_t address) {
    Impl& self = *impl_;
    if (!self.shared) return false;
    Notes notes;
    return self.with_entries([&](std::span<AddressClaimEntry> entries) {
        const auto held = std::find_if(entries.begin(), entries.end(), [&](const AddressClaimEntry& entry) {
            return self.mine(entry) && entry.address == address;
        });
        if (held == entries.end() || held->state != AddressClaimState::Claimed) return false;
        // Sessions to addresses of other nodes, and to those this channel protects, need
        // no look at which processes still run.
        if (held->protector == 0) self.take_over_from_ended(entries, notes);
        return held->protector != 0;
    });
}

std::vector<std::uint8_t> AddressClaimManager::channel_addresses(bool all) const {
    Impl& self = *impl_;
    return self.with_entries([&](std::span<AddressClaimEntry> entries) {
        std::vector<std::uint8_t> addresses;
        for (const auto& entry : entries) {
            if (self.mine(entry) && (all || entry.state == AddressClaimState::Claimed)) {
                addresses.push_back(entry.address);
            }
        }
        return addresses;
    });
}

void AddressClaimManager::remove_leftovers() {
    for (const std::uint8_t address : channel_addresses(true)) {
        logging::error(claim_log_target, "Found leftover address claim for address {:02X}, channel {}, client {}", address,
                       impl_->bus_key, impl_->channel_handle);
        (void)release(address);
    }
}

}  // namespace ostj1939lib
