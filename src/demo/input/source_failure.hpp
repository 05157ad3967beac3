#pragma once

#include <string>

#include "demo/input/frame_source.hpp"

namespace demo {

// Why source could not be opened, in the words of a failure line: "no such
// file", "permission denied", "a directory, not a video file", "an empty
// file", "not a format the video library can decode", ... (for a camera or a
// stream, what can have kept it away). Looks at the path only; opens nothing.
std::string whySourceDidNotOpen(const FrameSource& source);

// The failure line's reason for a file the system refused with errorNumber
// (ENOENT: "no such file", EACCES: "permission denied", else its strerror).
std::string fileErrorReason(int errorNumber);

}  // namespace demo
