/*
 * Builds the program's message lines and sends them through reportLine, which holds the standard
 * error turn while it writes. Warnings take a detour when the calling thread has a HeldWarnings: a
 * thread-local pointer leads to the innermost one, which stores them until take.
 */
#include "demo/report/program_messages.hpp"

#include <new>
#include <system_error>
#include <utility>

#include "demo/report/library_logging.hpp"
#include "utils/failure/failure.hpp"

namespace demo {

std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

bool isResourceFailure(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return true;
    }
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system == nullptr) {
        return false;
    }
    const std::error_code code = system->code();
    return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory ||
           code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

std::string describeFailure(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return "out of memory";
    }
    // Memory failures have returned above, so a true result here means a system_error and the
    // static cast holds.
    if (isResourceFailure(error)) {
        // A thread the system refused: under a memory limit its stack is what failed.
        return "out of system resources: " + static_cast<const std::system_error&>(error).code().message();
    }
    return error.what();
}

void reportLine(const std::string& text, std::ostream& out) {
    // The line is built before the turn is taken, to hold the lock briefly; the flush must come
    // before the turn ends, when the stream may go quiet again.
    const std::string line = "pose_demo: " + oneLine(text) + "\n";
    const auto turn = lockStandardError();
    out << line << std::flush;
}

void reportError(const std::string& text, std::ostream& out) { reportLine(velk::utils::shownFailure(text), out); }

namespace {
thread_local HeldWarnings* heldWarnings = nullptr;
}  // namespace

HeldWarnings::HeldWarnings() : outer(heldWarnings) { heldWarnings = this; }

// Scopes must end in reverse order on their own thread; lines not taken by then are lost.
HeldWarnings::~HeldWarnings() { heldWarnings = outer; }

std::vector<std::string> HeldWarnings::take() { return std::exchange(lines, {}); }

void reportWarning(const std::string& text, std::ostream& out) {
    if (heldWarnings != nullptr) {
        // Stored without the program name, which reportLine adds later; out is not used here.
        heldWarnings->lines.push_back("warning: " + text);
        return;
    }
    reportLine("warning: " + text, out);
}

}  // namespace demo
