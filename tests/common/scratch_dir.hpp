/*
 * Ties a randomly named directory under the system's temporary path to an object's lifetime, so
 * the paths it hands out are usable only while that object lives.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace pose_test {

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        root = std::filesystem::temp_directory_path() /
               ("pose_test_" + std::to_string(random()) + "_" + std::to_string(random()));
        std::filesystem::create_directories(root);
    }
    ~ScratchDir() {
        // Removal errors land here instead of being thrown, since an exception leaving a
        // destructor ends the program.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A copy's destructor would delete the directory still in use by the other object.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::filesystem::path root;
};

}  // namespace pose_test
