#include "demo/report/program_messages.hpp"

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

void reportLine(const std::string& text, std::ostream& out) {
    const std::string line = "pose_demo: " + oneLine(text) + "\n";
    const auto turn = lockStandardError();
    out << line << std::flush;
}

void reportError(const std::string& text, std::ostream& out) { reportLine(velk::utils::shownFailure(text), out); }

void reportWarning(const std::string& text, std::ostream& out) { reportLine("warning: " + text, out); }

}  // namespace demo
