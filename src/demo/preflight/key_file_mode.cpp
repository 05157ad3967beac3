/*
 * Turns access bits for others on a key file into one warning line, or an empty string when there
 * are none.
 */
#include "demo/preflight/key_file_mode.hpp"

#include "utils/files/file_checks.hpp"

namespace demo {

std::string keyFileModeWarning(const std::string& path) {
    if (path.empty() || velk::utils::files::permissionsForOthers(path) == 0) {
        return "";
    }
    return "warning: key file " + path + " is accessible to group or others (mode " +
           velk::utils::files::octalMode(path) + "); chmod 600 it";
}

}  // namespace demo
