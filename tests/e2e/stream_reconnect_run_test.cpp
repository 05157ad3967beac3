// A network stream that goes away and comes back: a local HTTP server
// (ffmpeg serving a shared clip on 127.0.0.1) is stopped and restarted under
// a running pose_demo, whose outputs continue; once the server is gone for
// good, the retries are spent and the run ends with status 1.

#include <chrono>
#include <filesystem>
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

namespace {

// A finite file served over HTTP by a plain file server on 127.0.0.1 that
// closes the connection after the last byte: the end of the file is the end
// of the run, every frame read as from a local file, one request only.
// Before, each end was taken for an outage and the file was fetched again
// and again (59 requests in 90 s, the JSON growing without bound), and the
// frames decoded while the network was busy were dropped.
TEST(StreamReconnect, AFiniteFileOverHttpEndsTheRunAfterItsLastFrame) {
    if (bp::search_path("python3").empty()) {
        GTEST_SKIP() << "python3 is needed to serve the file";
    }
    pose_test::ScratchDir scratch;
    const std::string served = scratch.file("served");
    std::filesystem::create_directory(served);
    std::filesystem::copy_file(pose_test::mediaPath("clip_store_aisle_3p.mp4"), served + "/clip.mp4");
    const int port = pose_test::freePort();
    ASSERT_NE(port, 0);
    const std::string requests = scratch.file("requests.log");
    bp::child server(bp::search_path("python3"), "-u", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                     bp::start_dir = served, bp::std_in<bp::null, (bp::std_out & bp::std_err)> requests);
    ASSERT_TRUE(pose_test::waitUntil(
        [&] { return pose_test::readFileText(requests).find("Serving") != std::string::npos; }, 30s, 50ms));
    const std::string json = scratch.file("out.jsonl");
    pose_test::DemoProcess demo(scratch.path().string(),
                                {"--no-window", "--quiet", "--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                 std::string(E2E_WORK) + "/model.keys", "--json", json,
                                 "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4"});
    ASSERT_TRUE(demo.waitFor(180s)) << "still reading after the file ended";
    EXPECT_EQ(demo.exitCode(), 0) << demo.standardError();
    EXPECT_EQ(demo.standardError(), "");
    EXPECT_EQ(pose_test::readJsonLines(json).size(), 67u);
    std::size_t gets = 0;
    for (const std::string& line : pose_test::linesOf(pose_test::readFileText(requests))) {
        gets += line.find("\"GET /clip.mp4") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(gets, 1u) << pose_test::readFileText(requests);
    std::error_code ignored;
    server.terminate(ignored);
}

}  // namespace
