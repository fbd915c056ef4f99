// ostedit: the configuration window program. The page's messages arrive on standard input
// and its answers and events leave on standard output, one JSON message per line; whatever
// else the process prints goes to standard error.

#include <iostream>

#include "ostedit/application.hpp"
#include "ostedit/line_host.hpp"
#include "ostedit/os_services.hpp"
#include "ostedit/system_externals.hpp"

int main() {
    try {
        std::ostream& page = ostedit::reserve_standard_output();
        ostedit::SystemExternals externals(ostedit::system_externals_settings());
        ostedit::LineFramework framework(std::cin, page);
        return ostedit::run(framework, externals, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "fatal error: " << e.what() << '\n';
        return 101;
    }
}
