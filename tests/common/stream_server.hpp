#pragma once

// A real network stream for whole-program tests: ffmpeg serving a shared clip
// over HTTP on 127.0.0.1 to one client.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>

#include <boost/process.hpp>

#include "shared_paths.hpp"

namespace pose_test {

// A port nobody listens on right now; 0 when none could be found.
inline int freePort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    ::close(socket);
    return ntohs(address.sin_port);
}

// ffmpeg serving the clip in a loop, in real time, to one client; frequent
// key frames let a new client start at once. pid() lets a test stall it
// (SIGSTOP): the connection stays open and no byte comes.
class StreamServer {
public:
    explicit StreamServer(const std::string& url)
        : child(boost::process::search_path("ffmpeg"), "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                "-i", mediaPath("clip_corridor_walk_2p.mp4"), "-an", "-c:v", "mpeg2video", "-g", "6", "-q:v", "4", "-f",
                "mpegts", "-listen", "1", url,
                boost::process::std_in<boost::process::null, boost::process::std_out> boost::process::null,
                boost::process::std_err > boost::process::null) {}
    ~StreamServer() {
        std::error_code ignored;
        ::kill(child.id(), SIGCONT);  // a stalled server must be able to end
        if (child.running(ignored)) {
            child.terminate(ignored);
        }
        child.wait(ignored);
    }
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    int pid() const { return child.id(); }

private:
    boost::process::child child;
};

}  // namespace pose_test
