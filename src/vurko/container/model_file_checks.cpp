#include "vurko/container/model_file_checks.hpp"

#include <fstream>
#include <stdexcept>

#include "utils/files/file_checks.hpp"

namespace velk::vurko {

void requireModelFile(const std::string& path, const std::string& what) {
    const utils::files::FileKind kind = utils::files::kindOf(path);
    // A missing file is left to the loader, which raises the file system's own error.
    if (kind != utils::files::FileKind::Missing && kind != utils::files::FileKind::Regular) {
        throw std::runtime_error("Fail. " + what + " \"" + path + "\" is " + utils::files::describeKind(kind) +
                                 ", not a model file");
    }
}

bool looksLikePlainDescription(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head);
    const std::streamsize got = in.gcount();
    std::streamsize at = 0;
    if (got >= 3 && static_cast<unsigned char>(head[0]) == 0xEF && static_cast<unsigned char>(head[1]) == 0xBB &&
        static_cast<unsigned char>(head[2]) == 0xBF) {
        at = 3;
    }
    while (at < got && (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) {
        ++at;
    }
    return at < got && head[at] == '<';
}

}  // namespace velk::vurko
