// A small tmpfs of the test's own, mounted on a fresh folder, that can be
// filled to the last byte and freed again: the full disk of the tests that
// check what a failed write does. Mounting needs root, as the tests run.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolvar::testing {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& size = "4m");
    // Mounted at `at` itself (made when missing), as a folder of a data
    // folder that is a disk of its own, where a link would be refused.
    SmallDisk(const std::string& size, const std::filesystem::path& at);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Whether the mount took; the error text when it did not.
    bool mounted() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::filesystem::path& path() const { return at_; }
    std::filesystem::path operator/(const std::string& name) const { return at_ / name; }

    // Takes every free byte with one file, then frees it.
    void fill();
    void free();

private:
    void mount(const std::string& size);

    TempDir dir_;
    std::filesystem::path at_;
    std::string error_;
};

}  // namespace tolvar::testing
