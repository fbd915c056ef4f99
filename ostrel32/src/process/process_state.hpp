#pragma once
// Process-wide state of the library: the one-time initialisation with its initialised
// flag, the configuration lock with the vendor configuration behind it, and the connector
// that connects new clients once the library is initialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/config_reader.hpp"
#include "connect/client.hpp"

namespace ostrel32 {

struct ConnectParams {
    std::int32_t client_id;
    std::int32_t tx_buffer_size;  // bytes, at least 1
    std::int32_t rx_buffer_size;  // bytes, at least 1
    bool app_packetizes;
};

// A connect whose device and protocol string were accepted.
class PendingConnect {
public:
    virtual ~PendingConnect() = default;
    // Connects the client; the failure carries the RP1210 code and the message to log.
    virtual ost::Result<std::unique_ptr<ProtocolClient>> connect(const ConnectParams& params) = 0;
};

// The part of connecting that depends on the configuration and on the client kinds.
// Called with the configuration lock held.
class Connector {
public:
    virtual ~Connector() = default;
    // Whether the configuration lists the device.
    virtual bool has_device(std::int16_t device_id) const = 0;
    // Parses the protocol string for the device; the failure carries the parser's message.
    virtual ost::Result<std::unique_ptr<PendingConnect>> prepare(std::int16_t device_id,
                                                                 std::string_view protocol) = 0;
};

// Runs the one-time initialisation unless it has run in this process already; a second
// caller waits until the first run has ended. It runs at most once, whatever its outcome.
void ensure_initialized();
// The initialised flag: true only after a fully successful initialisation.
bool is_initialized();

// Held by a connect for its whole run, so connects of a process follow one another.
std::mutex& configuration_lock();
// The connector, or null; read with the configuration lock held.
Connector* connector();

// For the one-time initialisation and the process detach only.
namespace init_access {
// The vendor configuration read by the initialisation; configuration lock held.
config::VendorConfig& vendor_config();
// Installs the connector of an initialised library; configuration lock held.
void set_connector(std::unique_ptr<Connector> connector);
// Sets or clears the initialised flag.
void set_initialized(bool initialized);
}  // namespace init_access

namespace test_hooks {
// Sets the initialised flag and the connector as a successful initialisation would.
void set_initialized(bool initialized);
void install_connector(std::unique_ptr<Connector> connector);
}  // namespace test_hooks

}  // namespace ostrel32
