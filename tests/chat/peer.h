#pragma once

// Raw loopback sockets for the chat tests: a peer that speaks the frame format
// byte by byte, and a listening socket that accepts such peers. Every read has a
// deadline, so a test never hangs on a missing byte.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PalaverTest {

using Bytes = std::vector<char>;

inline Bytes ToBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

/// The frame of a payload, as the wire carries it.
inline Bytes Frame(const Bytes &payload)
{
    const auto size = std::uint32_t(payload.size());
    Bytes frame(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        frame[std::size_t(i)] = char(size >> (8 * i) & 0xff);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

inline Bytes Frame(const std::string &payload)
{
    return Frame(ToBytes(payload));
}

/// One connected TCP socket driven with plain system calls.
class CPeer
{
public:
    enum class End { Open, Eof, Reset };

    CPeer() = default;
    explicit CPeer(int fd)
        : m_fd(fd)
    {
    }
    CPeer(CPeer &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    CPeer &operator=(CPeer &&other) noexcept
    {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~CPeer() { Close(); }

    /// Connects to address:port (IPv4 or IPv6 text), from the local address from if one is given
    /// (such as 127.3.0.1, to stand for another host); an invalid peer on failure.
    static CPeer
    Connect(std::uint16_t port, const char *address = "127.0.0.1", const char *from = nullptr)
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (!FillAddress(address, port, storage, length))
            return CPeer();
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return CPeer();
        sockaddr_storage source{};
        socklen_t sourceLength = 0;
        // The port is chosen at the connect, as for any client, not held by the bind alone.
        const int one = 1;
        if (from)
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (from && (!FillAddress(from, 0, source, sourceLength) ||
                     ::bind(fd, reinterpret_cast<sockaddr *>(&source), sourceLength) != 0)) {
            ::close(fd);
            return CPeer();
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
            ::close(fd);
            return CPeer();
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return CPeer(fd);
    }

    static bool FillAddress(const char *address,
                            std::uint16_t port,
                            sockaddr_storage &storage,
                            socklen_t &length)
    {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
            return true;
        }
        if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
            return true;
        }
        return false;
    }

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    std::uint16_t LocalPort() const
    {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&storage), &length);
        if (storage.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    }

    /// Writes every byte; false if the connection failed.
    bool Send(const Bytes &bytes) const { return Send(bytes.data(), bytes.size()); }

    bool Send(const char *data, std::size_t size) const
    {
        while (size > 0) {
            const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= std::size_t(sent);
        }
        return true;
    }

    /// Reads exactly size bytes before the deadline; nothing on timeout, end or failure.
    std::optional<Bytes> Read(std::size_t size,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes bytes(size);
        std::size_t have = 0;
        while (have < size) {
            if (!WaitReadable(deadline))
                return std::nullopt;
            const ssize_t got = ::recv(m_fd, bytes.data() + have, size - have, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            have += std::size_t(got);
        }
        return bytes;
    }

    /// Reads one frame and returns its payload.
    std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto header = Read(4, timeout);
        if (!header)
            return std::nullopt;
        const auto *b = reinterpret_cast<const unsigned char *>(header->data());
        const std::size_t size = std::size_t(b[0]) | std::size_t(b[1]) << 8 |
                                 std::size_t(b[2]) << 16 | std::size_t(b[3]) << 24;
        return Read(size, timeout);
    }

    /// Whether the connection ends before a single byte arrives on it (within 5 s).
    bool EndsWithoutAByte()
    {
        char byte = 0;
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return false;
        return ::recv(m_fd, &byte, 1, 0) <= 0;
    }

    /// Reads and discards until the peer ends the connection or the deadline passes.
    End WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char scratch[4096];
        for (;;) {
            if (!WaitReadable(deadline))
                return End::Open;
            const ssize_t got = ::recv(m_fd, scratch, sizeof scratch, 0);
            if (got == 0)
                return End::Eof;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return End::Reset;
        }
    }

    /// Nothing arrives within the time given (neither data nor the end).
    bool Quiet(std::chrono::milliseconds time)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, int(time.count())) == 0;
    }

    void ShrinkReceiveBuffer() const
    {
        const int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    /// Closes with a reset instead of an orderly end.
    void Reset()
    {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point deadline) const
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    int m_fd = -1;
};

/// A listening socket on a loopback address; port 0 lets the system choose.
class CListenSocket
{
public:
    explicit CListenSocket(const char *address = "127.0.0.1", std::uint16_t port = 0)
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (!CPeer::FillAddress(address, port, storage, length))
            return;
        m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        if (storage.ss_family == AF_INET6) {
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
            ::listen(m_fd, 64) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = CPeer(::dup(m_fd)).LocalPort();
    }
    CListenSocket(const CListenSocket &) = delete;
    CListenSocket &operator=(const CListenSocket &) = delete;
    ~CListenSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    std::uint16_t Port() const { return m_port; }

    /// The next connection, or an invalid peer when none comes before the deadline.
    CPeer Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0)
            return CPeer();
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return CPeer();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return CPeer(fd);
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

/// A loopback listener that never accepts, its queue filled by connections that are
/// never taken: the system drops the SYNs of further connects, which neither succeed
/// nor fail until the connecting side gives up.
class CFullListener
{
public:
    CFullListener()
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        CPeer::FillAddress("127.0.0.1", 0, storage, length);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
            ::listen(m_fd, 0) != 0)
            return;
        length = sizeof storage;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&storage), &length);
        m_port = ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
        for (int i = 0; i < 16 && !m_full; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            m_fillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&storage), length);
            pollfd p{fd, POLLOUT, 0};
            m_full = ::poll(&p, 1, 200) == 0; // this one's SYN was dropped
        }
    }
    CFullListener(const CFullListener &) = delete;
    CFullListener &operator=(const CFullListener &) = delete;
    ~CFullListener()
    {
        for (const int fd : m_fillers)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool Full() const { return m_full; }
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

/// A loopback port on which nothing listens right now.
inline std::uint16_t ClosedPort(const char *address = "127.0.0.1")
{
    CListenSocket probe(address);
    return probe.Port();
}

} // namespace PalaverTest
