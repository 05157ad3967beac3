#pragma once

#include <functional>

namespace demo {

// The GUI library ends the process with exit(1), from inside cv::waitKey on
// the main thread, when the connection to the display breaks. While an
// object of this class lives, such an exit first prints one line and runs
// finalise (which closes the outputs); the program's own ways out destroy
// the object first, so finalise never runs twice. One at a time.
class LibraryExitGuard {
public:
    explicit LibraryExitGuard(std::function<void()> finalise);
    ~LibraryExitGuard();
    LibraryExitGuard(const LibraryExitGuard&) = delete;
    LibraryExitGuard& operator=(const LibraryExitGuard&) = delete;
};

}  // namespace demo
