#include "demo/preflight/display_check.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace demo {
namespace {

// A bare X server resets when its last client leaves; a window opened right
// after the probe left could meet that reset and fail. So a probe that got
// through stays connected until the program ends.
void keepOrClose(int descriptor, bool connected) {
    if (!connected) {
        ::close(descriptor);
    }
}

// A connection to a local socket; abstract is Linux's name space, where X
// servers listen first.
bool connectLocal(const std::string& name, bool abstract) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (name.size() + offset >= sizeof address.sun_path) {
        ::close(descriptor);
        return false;
    }
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
    const bool connected = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    keepOrClose(descriptor, connected);
    return connected;
}

bool connectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool connected = false;
    for (addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
        const int descriptor = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (descriptor >= 0) {
            connected = ::connect(descriptor, entry->ai_addr, entry->ai_addrlen) == 0;
            keepOrClose(descriptor, connected);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// DISPLAY is [host]:display[.screen]; an empty host or "unix" is local.
bool xDisplayReachable(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = display.substr(0, colon);
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + number;
        return connectLocal(socket, true) || connectLocal(socket, false);
    }
    if (host.front() == '/') {
        return connectLocal(display.substr(0, colon), false);  // a launchd-style socket path
    }
    return connectTcp(host, 6000 + std::stoi(number));
}

}  // namespace

bool displayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::string(platform).rfind("xcb", 0) != 0) {
        return true;
    }
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0' && xDisplayReachable(display);
}

}  // namespace demo
