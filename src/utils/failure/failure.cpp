/*
 * Builds failure messages with one shared marker, and strips that marker again when a message is
 * shown on a single line.
 */
#include "utils/failure/failure.hpp"

#include <cstring>
#include <stdexcept>

namespace velk::utils {

void fail(const std::string& reason) { throw std::runtime_error(failPrefix + reason); }

std::string shownFailure(const std::string& message) {
    const std::size_t markerLength = std::strlen(failPrefix);
    std::string shown;
    shown.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        // A marker in mid-sentence stays. Example: "in.json: Fail. No data" matches at index 9,
        // just after ": ", and shows as "in.json: No data".
        const bool partStarts = i == 0 || (i >= 2 && message.compare(i - 2, 2, ": ") == 0);
        if (partStarts && message.compare(i, markerLength, failPrefix) == 0) {
            i += markerLength;
            continue;
        }
        const char c = message[i++];
        shown += c == '\n' || c == '\r' ? ' ' : c;
    }
    while (!shown.empty() && shown.back() == ' ') {
        shown.pop_back();
    }
    return shown;
}

}  // namespace velk::utils
