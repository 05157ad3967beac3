#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace demo {

// "%04d.png" of n: 0000.png ... 9999.png, then 10000.png.
std::string snapshotFileName(int n);

// The first snapshot name in directory ("" = the working directory) under
// which nothing exists, not even a directory. Throws std::runtime_error when
// the file system cannot say whether a name is taken. A symlink takes its
// name even when it leads nowhere.
std::string nextSnapshotPath(const std::string& directory);

// Writes frame under the next free name and returns that path; throws
// std::runtime_error when no name can be found or the picture cannot be written.
// The file is created exclusively, never through a symlink.
std::string saveSnapshot(const cv::Mat& frame, const std::string& directory);

}  // namespace demo
