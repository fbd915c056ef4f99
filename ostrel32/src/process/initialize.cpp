#include "process/initialize.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config_reader.hpp"
#include "connect/connect.hpp"
#include "ostj1939lib/shared_data_manager.hpp"
#include "platform/library_lifetime.hpp"
#include "platform/log.hpp"
#include "process/logger.hpp"
#include "process/process_state.hpp"
#include "process/stack_setup.hpp"
#include "process/vendor_connector.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32";
constexpr logging::Rp1210 level_initialization{1};

constexpr std::string_view expected_rp1210 = "C";
constexpr std::string_view expected_version = "6.1";
constexpr std::string_view dll_version = "6.1.0.18";
constexpr std::string_view ini_file_name = "ostrel32.ini";

// Before the debug log exists, failures go to standard output.
void print_console(std::string_view text) {
    const std::string line = fmt::format("Ostrel RP1210: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

DebugLogSettings debug_settings(const config::VendorInfo& vendor) {
    DebugLogSettings settings;
    settings.debug_level = vendor.debug_level;
    settings.debug_file = vendor.debug_file;
    settings.debug_file_size = vendor.debug_file_size;
    settings.debug_mode = vendor.debug_mode;
    return settings;
}

void run_initialization() {
    {
        std::unique_lock configuration(configuration_lock());
        config::VendorConfig& vendor_config = init_access::vendor_config();
        const std::string path = config::config_path();
        auto read = config::read_vendor_config(vendor_config, path);
        configuration.unlock();
        if (!read) {
            print_console(fmt::format("Failed to load INI file: {}", read.error().message));
            return;
        }
    }

    std::lock_guard configuration(configuration_lock());
    config::VendorConfig& vendor_config = init_access::vendor_config();

    // A successful read always holds the vendor section.
    if (vendor_config.vendor) {
        if (init_logger(debug_settings(*vendor_config.vendor))) {
            logging::info(log_target, level_initialization, "Ostrel RP1210{} DLL {} initialized.",
                          expected_rp1210, dll_version);
        } else {
            print_console("Failed to initialize debug log.");
        }
    }

    if (const auto& vendor = vendor_config.vendor;
        vendor && (vendor->rp1210 != expected_rp1210 || vendor->version != expected_version)) {
        logging::error(log_target, level_initialization,
                       "The file {} does not match expected version: RP1210{} {} vs RP1210{} {}. "
                       "This may cause compatibility issues.",
                       ini_file_name, vendor->rp1210, vendor->version, expected_rp1210, expected_version);
    }

    if (!check_driver()) {
        logging::error(log_target, level_initialization, "Failed to initialize ostbus.");
        return;
    }

    if (!configure_j1939_address_table()) {
        logging::error(log_target, level_initialization, "Failed to initialize J1939.");
        return;
    }

    init_access::set_connector(make_vendor_connector(vendor_config));
    init_access::set_initialized(true);
}

}  // namespace

void initialize_dll() noexcept {
    // An exception (only running out of memory is conceivable) ends the run like any other
    // failure: the library stays uninitialised.
    try {
        run_initialization();
    } catch (const std::exception& e) {
        try { print_console(fmt::format("Initialization failed: {}", e.what())); } catch (...) {}
    } catch (...) {
        try { print_console("Initialization failed."); } catch (...) {}
    }
}

void process_detach(DetachKind kind) noexcept {
    if (kind == DetachKind::Unload) {
        try {
            unload_driver();
        } catch (...) {
            // Nothing can be reported from inside the unloading; the flag is cleared anyway.
        }
    }
#ifdef _WIN32
    // At the end of the process Windows closes every handle itself.
    const bool close_named_objects = kind == DetachKind::Unload;
#else
    // POSIX shared-memory objects stay in the file system unless their last holder
    // removes them, also when the process ends.
    const bool close_named_objects = true;
#endif
    if (close_named_objects) {
        if (kind == DetachKind::ProcessExit) {
            // Clients or channels still connected hold the tables to the very end, and
            // their threads may still use them: the tables stay mapped, but their names go
            // now unless another process holds them, as with the last disconnect.
            release_hw_status_names_at_process_end();
            if (auto manager = ostj1939lib::shared_data_manager()) manager->release_names_at_process_end();
        }
        // The process's named tables close here unless a client or channel still holds
        // them; no thread is joined: the poll thread ended with the last client.
        release_process_hw_status();
        ostj1939lib::release_shared_data_manager();
    }
    init_access::set_initialized(false);
    // The library's code goes away with it: so does what it kept for the whole process.
    if (kind == DetachKind::Unload) {
        platform::release_library_objects();
        // The unloading thread goes on without the library: what the library kept of it goes.
        platform::end_library_use_on_this_thread();
    }
}

}  // namespace ostrel32
