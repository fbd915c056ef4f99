#include "platform/log.hpp"

#include <atomic>
#include <mutex>

#include "platform/library_lifetime.hpp"

namespace logging {
namespace {

// The installed logger lives for the rest of the process once installed (or until the
// library holding this code is unloaded); records may be written from any thread at any
// time, even while the process is ending.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "UNKNOWN";
}

bool install(std::unique_ptr<Logger> logger) {
    if (!logger) return false;
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
    Logger* const installed = logger.release();
    g_logger.store(installed, std::memory_order_release);
    // A library that is unloaded takes its logger with it, if it is still installed.
    platform::release_at_unload([installed] {
        {
            std::lock_guard lock(g_install_mutex);
            Logger* expected = installed;
            if (!g_logger.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
        }
        installed->flush();
        delete installed;
    });
    return true;
}

bool installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

void flush() {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

std::string hex_bytes(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

namespace detail {

Logger* current() { return g_logger.load(std::memory_order_acquire); }

void emit(Logger& logger, const Metadata& meta, fmt::string_view format, fmt::format_args args) {
    try {
        const std::string message = fmt::vformat(format, args);
        logger.write(Record{meta, message});
    } catch (...) {
        // A record that cannot be built (out of memory) is dropped; logging never fails a caller.
    }
}

void reset_for_testing() {
    std::lock_guard lock(g_install_mutex);
    // The old logger is leaked on purpose: another thread may still be writing to it.
    g_logger.store(nullptr, std::memory_order_release);
}

}  // namespace detail
}  // namespace logging
