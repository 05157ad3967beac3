#include "vurko/container/model_file_checks.hpp"

#include "utils/files/file_checks.hpp"
#include "vurko/model/failure.hpp"

namespace velk::vurko {

void requireModelFile(const std::string& path, const std::string& what) {
    const utils::files::FileKind kind = utils::files::kindOf(path);
    // A missing file is left to the loader, which raises the file system's own error.
    if (kind != utils::files::FileKind::Missing && kind != utils::files::FileKind::Regular) {
        fail(what + " \"" + path + "\" is " + utils::files::describeKind(kind) + ", not a model file");
    }
}

}  // namespace velk::vurko
