// Any text as a vendor INI file: the document read, written and read again is the same,
// and the library's reader gives the same verdict on both files; from a file the reader
// accepts, the configuration read and written back is again accepted and reads back the
// same, and no text read from it stops the write unless it holds a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_reader.hpp"
#include "config/device_config.hpp"
#include "config/ini_document.hpp"
#include "file_io.hpp"
#include "platform/system.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel32::config;

// A directory of this process's own, removed when the run ends.
const fs::path& work_file() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() /
                 ("ost-fuzz-ini-" + std::to_string(platform::current_process_id()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() /
                               ("ost-fuzz-ini-" + std::to_string(platform::current_process_id())),
                           ignored);
        });
        return d;
    }();
    static const fs::path file = dir / "ostrel32.ini";
    return file;
}

void check(bool condition) {
    if (!condition) std::abort();
}

void put(std::string_view text) { check(file_io::replace_file(work_file(), text).has_value()); }

std::vector<std::string> contents(const IniDocument& doc) {
    std::vector<std::string> out;
    for (const auto& section : doc.sections()) {
        out.push_back("[" + section.name.value_or("<lead>") + "]");
        for (const auto& entry : section.entries) out.push_back(entry.key + "=" + entry.value);
    }
    return out;
}

struct Verdict {
    std::string message;  // empty when valid
    VendorConfig config;
};

Verdict library_verdict() {
    Verdict v;
    auto status = read_vendor_config(v.config, work_file().string());
    if (!status) v.message = status.error().message;
    return v;
}

bool same(const Verdict& a, const Verdict& b) {
    return a.message == b.message && a.config.vendor == b.config.vendor && a.config.devices == b.config.devices &&
           a.config.protocols == b.config.protocols && a.config.valid == b.config.valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    put(text);
    const Verdict first = library_verdict();
    auto doc = IniDocument::load(work_file());
    if (!doc) {
        check(!first.config.valid);  // the reader refuses what the document model refuses
        return 0;
    }

    // The document written and read again.
    const std::string written = doc->serialize();
    auto again = IniDocument::parse(written);
    check(again.has_value());
    check(contents(*again) == contents(*doc));
    check(again->serialize() == written);
    put(written);
    check(same(library_verdict(), first));
    if (!first.config.valid) return 0;

    // The editable configuration read and written back.
    put(text);
    auto config = read_config(work_file());
    check(config.has_value());

    // The texts read never stop a write, with the channels put in order: only a carriage
    // return (a value cannot hold a line break) or a file grown past its readers' limit
    // may.
    Config texts_only = *config;
    bool line_break = texts_only.debug->file && texts_only.debug->file->find('\r') != std::string::npos;
    for (Device& d : *texts_only.devices) {
        d = Device{d.name, std::nullopt, std::nullopt, 0, std::nullopt};
        line_break = line_break || d.name.find('\r') != std::string::npos;
    }
    if (auto written = write_config(texts_only, work_file()); !written) {
        check(line_break || written.error().message.rfind("Nothing was written", 0) == 0);
    }
    put(text);

    if (!write_config(*config, work_file())) return 0;  // devices the writer refuses
    const Verdict rewritten = library_verdict();
    check(rewritten.config.valid);
    auto back = read_config(work_file());
    check(back.has_value());
    check(*back == *config);
    return 0;
}
