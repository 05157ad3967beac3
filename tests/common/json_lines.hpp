#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pose_test {

// One JSON record per line. While a program is still writing the file its last
// line may be unfinished; skipUnfinished leaves such a line out instead of
// failing on it.
inline std::vector<nlohmann::json> readJsonLines(const std::string& path, bool skipUnfinished = false) {
    std::vector<nlohmann::json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (skipUnfinished && (line.empty() || line.back() != '}')) {
            continue;
        }
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

}  // namespace pose_test
