/*
 * Keeps one finaliser in a slot shared by the whole program: a guard's constructor fills it,
 * replacing what was there, and a guard's destructor empties it. The exit handler does nothing
 * when the slot is empty.
 */
#include "demo/library_exit.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

namespace demo {
namespace {

std::function<void()>& pending() {
    static std::function<void()> finalise;
    return finalise;
}

void onExit() {
    std::function<void()> finalise = std::move(pending());
    pending() = nullptr;
    if (!finalise) {
        return;
    }
    std::cerr << "pose_demo: the window library ended the program (lost the connection to the display)" << std::endl;
    // An exception leaving an atexit handler would call std::terminate, so it is printed here
    // instead.
    try {
        finalise();
    } catch (const std::exception& error) {
        std::cerr << "pose_demo: " << error.what() << std::endl;
    }
}

}  // namespace

LibraryExitGuard::LibraryExitGuard(std::function<void()> finalise) {
    static const bool registered = std::atexit(onExit) == 0;
    (void)registered;
    pending() = std::move(finalise);
}

LibraryExitGuard::~LibraryExitGuard() { pending() = nullptr; }

}  // namespace demo
