// A test suite that loads the RP1210 library once for all of its tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
#include "test_support/temp_dir.hpp"

namespace ost_test {

// The library is loaded with `vendor_file` in a temporary folder made the current
// directory until the suite ends. The driver library is unloaded at the suite's end so that its threads end
// before the process does.
class LoadedLibrarySuite : public ::testing::Test {
protected:
    static void load_library(const std::string& vendor_file) {
        started_in_ = std::filesystem::current_path();
        dir_.emplace();
        auto loaded = Rp1210App::load_in(dir_->path(), vendor_file);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        app_.emplace(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        obUnloadLibrary();
        std::filesystem::current_path(started_in_);
        dir_.reset();
    }

    static const Rp1210App& app() { return *app_; }

    static inline std::filesystem::path started_in_;
    static inline std::optional<TempDir> dir_;
    static inline std::optional<Rp1210App> app_;
};

}  // namespace ost_test
