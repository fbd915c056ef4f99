#pragma once
// The connector of an initialised library: it knows the devices of the vendor configuration
// and parses the protocol string; connecting the client itself is the client kinds' part.

#include <memory>

#include "config/config_reader.hpp"
#include "process/process_state.hpp"

namespace ostrel32 {

// A connector over `config`, which must outlive it (the process's configuration state).
std::unique_ptr<Connector> make_vendor_connector(const config::VendorConfig& config);

}  // namespace ostrel32
