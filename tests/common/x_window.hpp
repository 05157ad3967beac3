#pragma once

// Waiting, finding a window and pressing keys in it, for tests that drive a
// real window under xvfb-run with xdotool.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/system.hpp>

namespace pose_test {

// Polls condition until it holds or timeout passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

inline boost::filesystem::path xdotool() { return boost::process::search_path("xdotool"); }

// The first visible window titled exactly title, waiting up to 90 s for it.
inline std::string findWindow(const std::string& title) {
    std::string first;
    waitUntil(
        [&] {
            boost::process::ipstream ids;
            boost::process::child search(xdotool(), "search", "--onlyvisible", "--name", "^" + title + "$",
                                         boost::process::std_out > ids, boost::process::std_err > boost::process::null);
            std::getline(ids, first);
            search.wait();
            return !first.empty();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(200));
    return first;
}

// There is no window manager, so the window gets the focus explicitly first.
inline bool pressKey(const std::string& window, const std::string& key) {
    return boost::process::system(xdotool(), "windowfocus", "--sync", window) == 0 &&
           boost::process::system(xdotool(), "key", key) == 0;
}

}  // namespace pose_test
