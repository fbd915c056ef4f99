// ostedit_cli: lists the connected interfaces, configures the vendor INI file
// automatically, and reads and writes its editable configuration as JSON.

#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "utf16.hpp"

// Windows passes the arguments as UTF-16 (wmain); they are handled as UTF-8. Output is
// UTF-8 bytes with plain line feeds, untranslated.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(ostedit_cli::utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
    }
    const int code = ostedit_cli::cli_main(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
#else
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = ostedit_cli::cli_main(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
#endif
