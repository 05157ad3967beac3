#pragma once

#include <string>
#include <vector>

#include <boost/process.hpp>

#include "test_files.hpp"

// Runs pose_demo headless with the packed model of the work folder (the
// e2e_model fixture) and waits for it; stdout is dropped, stderr goes to
// errorFile. Needs POSE_DEMO_BIN and E2E_WORK from the build.
inline int runPackedDemo(const std::vector<std::string>& arguments, const std::string& errorFile) {
    namespace bp = boost::process;
    std::vector<std::string> all = {"--no-window", "--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                    std::string(E2E_WORK) + "/model.keys"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return bp::system(bp::exe = POSE_DEMO_BIN, bp::args = all, bp::std_out > bp::null,
                      bp::std_err > pose_test::emptied(errorFile));
}
