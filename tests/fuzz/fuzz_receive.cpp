// libFuzzer target for the receive path: the input is a byte stream, cut into writes
// at points it chooses itself, sent through a real socket pair to a CSocket. Whatever
// the bytes, every complete frame within the bound is delivered once, whole and in
// order; a header over the bound fails the connection with message_size and nothing
// of that frame or after it is delivered; otherwise the connection ends with eof.
//
// Input: byte 0 picks the frame bound (0..255 * 64 bytes), bytes 1..8 seed the cut
// points, the rest is the stream.

#include "chat/socket.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Payload = std::vector<char>;

class CRecordingSocket : public CChat::CSocket
{
public:
    using CSocket::CSocket;

    std::vector<Payload> m_payloads;
    std::vector<boost::system::error_code> m_errors;

protected:
    void OnReceive(const std::vector<char> &payload) override { m_payloads.push_back(payload); }
    void OnError(const boost::system::error_code &error) override { m_errors.push_back(error); }
};

[[noreturn]] void Fault(const char *what)
{
    std::fprintf(stderr, "receive fuzz: %s\n", what);
    std::abort();
}

// What the receiver must deliver for stream under the bound, and how it must end.
void Expect(const std::uint8_t *data, std::size_t size, std::size_t bound,
            std::vector<Payload> &payloads, bool &overLong)
{
    std::size_t pos = 0;
    overLong = false;
    while (size - pos >= 4) {
        const std::uint32_t length = std::uint32_t(data[pos]) | std::uint32_t(data[pos + 1]) << 8 |
                                     std::uint32_t(data[pos + 2]) << 16 |
                                     std::uint32_t(data[pos + 3]) << 24;
        if (length > bound) {
            overLong = true;
            return;
        }
        if (size - pos - 4 < length)
            return;
        payloads.emplace_back(data + pos + 4, data + pos + 4 + length);
        pos += 4 + length;
    }
}

std::size_t Pending(int fd)
{
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0)
        return 0;
    return std::size_t(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9)
        return 0;
    const std::size_t bound = std::size_t(data[0]) * 64;
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof seed);
    const std::uint8_t *stream = data + 9;
    const std::size_t length = size - 9;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        Fault("socketpair failed");
    boost::asio::io_context io;
    CChat::CLimits limits;
    limits.m_maxFrame = bound;
    auto reader = boost::make_shared<CRecordingSocket>(io, limits);
    reader->m_socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
    reader->StartRead();

    // Each write is followed by running the reader until it has taken every byte
    // (or failed), so the cut points are the points the reader sees.
    std::size_t pos = 0;
    while (pos < length) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::size_t cut = std::size_t(seed >> 33) % 97 + 1;
        if ((seed >> 20) % 8 == 0)
            cut = std::size_t(seed >> 40) % 5000 + 1;
        cut = std::min(cut, length - pos);
        const ssize_t sent = ::send(fds[1], stream + pos, cut, MSG_NOSIGNAL);
        if (sent <= 0)
            break; // the reader failed and closed its end
        pos += std::size_t(sent);
        for (int turns = 0; turns < 10000 && reader->m_errors.empty() && Pending(fds[0]) > 0;
             ++turns)
            io.poll();
        if (!reader->m_errors.empty())
            break;
    }
    ::close(fds[1]);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!io.stopped())
        Fault("the reader did not end after the writer closed");

    std::vector<Payload> expected;
    bool overLong = false;
    Expect(stream, length, bound, expected, overLong);
    if (reader->m_payloads != expected)
        Fault("delivered frames differ from the complete frames sent");
    if (reader->m_errors.size() != 1)
        Fault("not exactly one error");
    const boost::system::error_code want =
        overLong ? boost::system::error_code(boost::asio::error::message_size)
                 : boost::system::error_code(boost::asio::error::eof);
    if (reader->m_errors.front() != want)
        Fault("wrong error");
    return 0;
}
