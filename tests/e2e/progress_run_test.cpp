// The progress line of headless runs: self-updating on a terminal (a real
// pseudo-terminal here), plain lines every few seconds in a log, none with --quiet.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"

namespace {

// Lines of the progress; decoders may add their own warnings.
std::vector<std::string> progressLines(const std::string& text, const std::string& label) {
    std::vector<std::string> lines;
    for (const std::string& line : pose_test::linesOf(text)) {
        if (line.rfind(label + ": ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> withModel(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--no-window", "--model", std::string(E2E_WORK) + "/model.bin", "--keys",
                                    std::string(E2E_WORK) + "/model.keys"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

struct TerminalRun {
    int status = -1;
    std::string output;  // stdout and stderr as the terminal saw them
};

// Runs pose_demo with all three standard streams on a new pseudo-terminal.
TerminalRun runOnTerminal(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = withModel(arguments);
    std::vector<char*> argv;
    std::string program = POSE_DEMO_BIN;
    argv.push_back(program.data());
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Progress, OnATerminalOneLineRewritesItself) {
    const TerminalRun run = runOnTerminal({pose_test::mediaPath("clip_store_aisle_3p.mp4"), "--max-frames", "3"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The terminal turns the final newline into \r\n.
    const std::regex whole(
        R"((\rclip_store_aisle_3p\.mp4: frame [1-3] of 3 \(\d+%\), \d+\.\d fps, 0:\d\d elapsed, 0:\d\d left\x1b\[K)+\r?\n)");
    EXPECT_TRUE(std::regex_match(run.output, whole)) << run.output;
    EXPECT_NE(run.output.find("frame 3 of 3 (100%)"), std::string::npos) << run.output;
}

// Many inputs: each input's line says which of how many it is; the run ends with its summary.
TEST(Progress, ManyInputsOnATerminalCountTheInputs) {
    pose_test::ScratchDir dir;
    const TerminalRun run =
        runOnTerminal({"--output-dir", dir.file("out"), pose_test::mediaPath("img_astronaut_1p.png"),
                       pose_test::mediaPath("clip_store_aisle_3p.mp4"), "--max-frames", "2"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\r[1/2] img_astronaut_1p.png: frame 1 of 1 (100%)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\r[2/2] clip_store_aisle_3p.mp4: frame 2 of 2 (100%)"), std::string::npos) << run.output;
    EXPECT_TRUE(
        std::regex_search(run.output, std::regex(R"(\n2 inputs: 2 done, 0 failed, 3 frames in \d+\.?\d* s\r?\n$)")))
        << run.output;
}

// Several inputs at once share one line: the inputs finished of all, every
// frame and the rate of them together; --quiet keeps even that off.
TEST(Progress, ManyInputsAtOnceShareOneLine) {
    pose_test::ScratchDir dir;
    const std::string picture = pose_test::mediaPath("img_astronaut_1p.png");
    const std::string clip = pose_test::mediaPath("clip_store_aisle_3p.mp4");
    const std::vector<std::string> run = {"--jobs", "2", "--max-frames", "4", picture, clip};
    std::vector<std::string> shown = {"--output-dir", dir.file("shown")};
    shown.insert(shown.end(), run.begin(), run.end());
    const TerminalRun together = runOnTerminal(shown);
    ASSERT_EQ(together.status, 0) << together.output;
    const std::regex whole(R"((\r[0-2] of 2 inputs finished, \d+ frames?, \d+\.\d fps, 0:\d\d elapsed\x1b\[K)+\r?\n)"
                           R"(2 inputs: 2 done, 0 failed, 5 frames in \d+\.?\d* s\r?\n)");
    EXPECT_TRUE(std::regex_match(together.output, whole)) << together.output;
    EXPECT_NE(together.output.find("\r2 of 2 inputs finished, 5 frames, "), std::string::npos) << together.output;

    std::vector<std::string> quiet = {"--output-dir", dir.file("quiet"), "--quiet"};
    quiet.insert(quiet.end(), run.begin(), run.end());
    const TerminalRun silent = runOnTerminal(quiet);
    ASSERT_EQ(silent.status, 0) << silent.output;
    EXPECT_EQ(silent.output, "");
}

TEST(Progress, QuietRunsPrintNothing) {
    const TerminalRun run =
        runOnTerminal({pose_test::mediaPath("clip_store_aisle_3p.mp4"), "--max-frames", "2", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

// Stderr in a file: whole lines, the first after five seconds, then every five.
TEST(Progress, InALogPlainLinesEveryFewSeconds) {
    pose_test::ScratchDir dir;
    setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 1);
    pose_test::DemoProcess demo(
        dir.path(), withModel({"--image", pose_test::mediaPath("neg_img_cat.png"), "--max-frames", "1000000"}), false);
    const bool twoLines = pose_test::waitUntil(
        [&] { return progressLines(demo.standardError(), "neg_img_cat.png").size() >= 2 || demo.finished(); },
        std::chrono::seconds(120), std::chrono::milliseconds(200));
    ASSERT_TRUE(twoLines);
    ASSERT_FALSE(demo.finished()) << demo.standardError();
    const std::string errors = demo.standardError();
    EXPECT_EQ(errors.find('\r'), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
    const std::regex line(
        R"(neg_img_cat\.png: frame (\d+) of 1000000 \(0%\), \d+\.\d fps, 0:(\d\d) elapsed, \d+:\d\d(:\d\d)? left)");
    const auto lines = progressLines(errors, "neg_img_cat.png");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, line)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, line)) << lines[1];
    EXPECT_GE(std::stoi(first[2]), 5);
    EXPECT_GE(std::stoi(second[2]) - std::stoi(first[2]), 5);
    EXPECT_GT(std::stol(second[1]), std::stol(first[1]));
}

}  // namespace
