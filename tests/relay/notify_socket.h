#pragma once

// A datagram socket in a directory of its own, standing in for the service manager that
// NOTIFY_SOCKET names.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace PalaverTest {

using namespace std::chrono_literals;

class CNotifySocket
{
public:
    CNotifySocket()
    {
        char dir[] = "/tmp/palaver-notify-XXXXXX";
        if (!::mkdtemp(dir))
            return;
        m_dir = dir;
        m_path = m_dir + "/notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (m_fd >= 0 &&
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    CNotifySocket(const CNotifySocket &) = delete;
    CNotifySocket &operator=(const CNotifySocket &) = delete;
    ~CNotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }

    bool Valid() const { return m_fd >= 0; }
    std::string Variable() const { return "NOTIFY_SOCKET=" + m_path; }

    // Datagrams until one contains wanted; that one, or nothing in time.
    std::optional<std::string> Until(const std::string &wanted,
                                     std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return std::nullopt;
            char datagram[4096];
            const ssize_t got = ::recv(m_fd, datagram, sizeof datagram, 0);
            if (got <= 0)
                continue;
            std::string text(datagram, std::size_t(got));
            m_all += text + '\n';
            if (text.find(wanted) != std::string::npos)
                return text;
        }
    }

    const std::string &All() const { return m_all; }

private:
    std::string m_dir;
    std::string m_path;
    std::string m_all;
    int m_fd = -1;
};

} // namespace PalaverTest
