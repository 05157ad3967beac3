/*
 * Keeps one finalise function in a slot shared by the guard and an exit hook: the guard fills the
 * slot and empties it again, and the hook runs what a process exit still finds there.
 */
#include "demo/cancellation/library_exit.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "demo/cancellation/sudden_end.hpp"
#include "demo/report/program_messages.hpp"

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
    reportError("the window library ended the program (lost the connection to the display)");
    noteExitReported();
    try {
        finalise();
    } catch (const std::exception& error) {
        reportError(error.what());
    }
}

}  // namespace

LibraryExitGuard::LibraryExitGuard(std::function<void()> finalise) {
    // The static registers the hook once per process, however many guards follow.
    static const bool registered = std::atexit(onExit) == 0;
    (void)registered;
    pending() = std::move(finalise);
}

LibraryExitGuard::~LibraryExitGuard() { pending() = nullptr; }

}  // namespace demo
