#include "demo/report/program_messages.hpp"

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

void reportLine(const std::string& text, std::ostream& out) { out << "pose_demo: " << oneLine(text) << std::endl; }

void reportError(const std::string& text, std::ostream& out) { reportLine(text, out); }

void reportWarning(const std::string& text, std::ostream& out) { reportLine("warning: " + text, out); }

}  // namespace demo
