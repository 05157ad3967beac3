#pragma once

#include <string>

#include <boost/filesystem.hpp>

namespace pose_test {

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir()
        : root(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("pose_demo_test_%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(root);
    }
    ~ScratchDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path() const { return root.string(); }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    boost::filesystem::path root;
};

}  // namespace pose_test
