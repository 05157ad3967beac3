// A network stream that goes away and comes back: a local HTTP server
// (ffmpeg serving a shared clip on 127.0.0.1) is stopped and restarted under
// a running pose_demo, whose outputs continue; once the server is gone for
// good, the retries are spent and the run ends with status 1.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "stream_server.hpp"

namespace {

namespace bp = boost::process;
using namespace std::chrono_literals;

using pose_test::StreamServer;

std::size_t linesIn(const std::string& path) { return pose_test::readJsonLines(path, true).size(); }

TEST(StreamReconnect, ALocalStreamThatStopsAndComesBack) {
    if (bp::search_path("ffmpeg").empty()) {
        GTEST_SKIP() << "ffmpeg is needed to serve the stream";
    }
    pose_test::ScratchDir scratch;
    const int port = pose_test::freePort();
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    const std::string json = scratch.file("out.jsonl");
    auto server = std::make_unique<StreamServer>(url);
    std::this_thread::sleep_for(500ms);  // listening
    pose_test::DemoProcess demo(scratch.path().string(),
                                {"--no-window", "--quiet", "--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                 std::string(E2E_WORK) + "/model.keys", "--reconnect", "3", "--json", json, url});
    const auto errors = [&demo] { return demo.standardError(); };
    const auto says = [&errors](const std::string& text) { return errors().find(text) != std::string::npos; };

    ASSERT_TRUE(pose_test::waitUntil([&] { return linesIn(json) >= 5; }, 90s, 100ms)) << errors();
    server.reset();
    const std::string prefix = "pose_demo: " + url + ": reconnect attempt ";
    // Restored only after a failed attempt, before the next one.
    ASSERT_TRUE(pose_test::waitUntil([&] { return says(prefix + "2 of 3 in 2 s"); }, 60s, 50ms)) << errors();
    server = std::make_unique<StreamServer>(url);
    ASSERT_TRUE(pose_test::waitUntil([&] { return says(url + ": reconnected, frames continue"); }, 60s, 100ms))
        << errors();
    const std::size_t before = linesIn(json);
    ASSERT_TRUE(pose_test::waitUntil([&] { return linesIn(json) >= before + 5; }, 90s, 100ms)) << errors();
    EXPECT_FALSE(demo.finished());

    // Gone for good: three attempts, 1 + 2 + 4 s apart, then status 1.
    server.reset();
    ASSERT_TRUE(demo.waitFor(60s)) << errors();
    EXPECT_EQ(demo.exitCode(), 1) << errors();
    const std::vector<std::string> expected = {
        "pose_demo: warning: " + url + " stopped delivering frames after ",
        prefix + "1 of 3 in 1 s",
        prefix + "2 of 3 in 2 s",
        url + ": reconnected, frames continue",
        "pose_demo: warning: " + url + " stopped delivering frames after ",
        prefix + "1 of 3 in 1 s",
        prefix + "2 of 3 in 2 s",
        prefix + "3 of 3 in 4 s",
        "pose_demo: " + url + " stopped delivering frames",
    };
    std::vector<std::string> ours;
    for (const std::string& line : pose_test::linesOf(errors())) {
        if (line.rfind("pose_demo: ", 0) == 0) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), expected.size()) << errors();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(ours[i].find(expected[i]), std::string::npos) << ours[i];
    }

    // One JSON Lines file across both connections, complete, frames numbered on.
    const auto records = pose_test::readJsonLines(json);
    ASSERT_GE(records.size(), before + 5);
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].at("frame"), i);
    }
}

}  // namespace
