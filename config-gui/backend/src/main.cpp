// ostedit: the configuration window program. The page's messages arrive on standard input
// and its answers and events leave on standard output, one JSON message per line.

#include <iostream>
#include <optional>
#include <string>

#include "ostedit/application.hpp"
#include "ostedit/line_host.hpp"

namespace {

// The reach outside the process is not built in yet: the RP1210 library reads as not
// found, the file's Version as unknown, and neither the elevated save nor the documents
// are available.
class NoExternals : public ostedit::Externals {
public:
    std::optional<std::string> read_rp1210_dll_version() override { return std::nullopt; }
    std::uint32_t driver_version() override { return 0; }
    ost::Result<std::optional<std::string>> read_config_version(const std::string&) override {
        return ost::fail(-1, "Reading the file's version is not available");
    }
    ost::Status save_config_with_cli(const std::string&, const ostrel32::config::Config&) override {
        return ost::fail(-1, "Saving with administrator rights is not available");
    }
    ost::Status open_document(std::string_view name) override {
        return ost::fail(-1, std::string("Opening ") + std::string(name) + " is not available");
    }
};

}  // namespace

int main() {
    try {
        NoExternals externals;
        ostedit::LineFramework framework(std::cin, std::cout);
        return ostedit::run(framework, externals, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "fatal error: " << e.what() << '\n';
        return 101;
    }
}
