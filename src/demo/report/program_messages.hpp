#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace demo {

// The program speaks on stderr in lines of its own, "pose_demo: <text>" and
// "pose_demo: warning: <text>", one line each whatever the text holds
// (exception texts of the libraries may span lines). Every such line is
// built here. The signal handler writes its one fixed line itself, as only
// async-signal-safe calls may run there.

// text with line breaks turned into spaces and trailing spaces dropped.
std::string oneLine(std::string text);

// What error means for the user: "out of memory" for a failed allocation,
// the system's reason for a thread or descriptor the system refused (a
// failure of resources, not of an input or an output), else its own text.
std::string describeFailure(const std::exception& error);

// True for a failure no input or output causes: memory, threads or
// descriptors ran out. Such a failure ends the whole run.
bool isResourceFailure(const std::exception& error);

// Writes "pose_demo: <text>" as one line and flushes: what the run is doing.
void reportLine(const std::string& text, std::ostream& out = std::cerr);

// Writes "pose_demo: <text>" as one line and flushes, without the layers'
// "Fail. " marker (velk::utils::shownFailure): every failure line reads
// "pose_demo: what failed: why", with what to do next where the message says it.
void reportError(const std::string& text, std::ostream& out = std::cerr);

// Writes "pose_demo: warning: <text>" as one line and flushes; while a
// HeldWarnings lives on the calling thread, keeps the line there instead.
void reportWarning(const std::string& text, std::ostream& out = std::cerr);

// The warnings its thread reports while it lives, kept instead of written:
// inputs running at once show theirs in input order, each input's after the
// inputs before it. Scopes nest; the innermost keeps the lines.
class HeldWarnings {
public:
    HeldWarnings();
    ~HeldWarnings();
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;

    // The lines kept so far (each "warning: <text>", for reportLine), and no longer kept here.
    std::vector<std::string> take();

private:
    friend void reportWarning(const std::string& text, std::ostream& out);
    std::vector<std::string> lines;
    HeldWarnings* outer;
};

}  // namespace demo
