// The back end's real reach outside its process, put together from its parts.

#include "ostedit/system_externals.hpp"

#include <utility>

#include "ostedit/documents.hpp"
#include "ostedit/elevated_save.hpp"
#include "ostedit/version_probe.hpp"

namespace ostedit {

// The program's path is looked up once, here; saving and opening documents both use the stored
// result.
ExternalsSettings system_externals_settings() {
    ExternalsSettings settings;
    settings.program_file = running_program_file();
    return settings;
}

SystemExternals::SystemExternals(ExternalsSettings settings) : settings_(std::move(settings)) {
    // A launcher or opener already in the settings is kept, and only a missing one is replaced by
    // the system's. The methods below dereference both without a check and rely on this.
    if (!settings_.launcher) settings_.launcher = system_elevated_launcher();
    if (!settings_.opener) settings_.opener = system_document_opener();
}

std::optional<std::string> SystemExternals::read_rp1210_dll_version() {
    // The namespace must be written out: inside the class the plain name would find this method
    // itself.
    return ostedit::read_rp1210_dll_version(settings_.rp1210_library);
}

std::uint32_t SystemExternals::driver_version() { return ostedit::driver_version(); }

ost::Result<std::optional<std::string>> SystemExternals::read_config_version(const std::string& path) {
    return ostedit::read_config_version(path);
}

ost::Status SystemExternals::save_config_with_cli(const std::string& path, const ostrel32::config::Config& config) {
    return ostedit::save_config_with_cli(settings_.program_file, path, config, *settings_.launcher);
}

ost::Status SystemExternals::open_document(std::string_view name) {
    return ostedit::open_document(settings_.program_file, name, *settings_.opener);
}

}  // namespace ostedit
