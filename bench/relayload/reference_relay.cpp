// A reference relay for the relay benchmark, built to the plain per-frame design: one I/O
// thread; per connection one async_read of the 4-byte header into the header field, one of
// exactly the payload into a reused payload buffer; each payload framed once and shared by
// every connection's write queue, the sender's included; one async_write per frame, at most one
// outstanding per connection; default socket options (no TCP_NODELAY). No bounds, no lines
// printed: the only work is relaying.
//
//   reference_relay PORT [--swap]
//
// --swap makes it a faulty relay on purpose, to show that relay_load's order check catches
// it: every second connection gets each pair of frames from two different senders the other
// way round (a frame waits for the next, or at most 20 ms). Each sender's own frames stay in
// their order and every frame still arrives once; only the order across senders differs
// between clients.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using CFrame = std::shared_ptr<const std::vector<char>>;

class CReferenceSession;
using CSessions = std::set<std::shared_ptr<CReferenceSession>>;

class CReferenceSession : public std::enable_shared_from_this<CReferenceSession>
{
public:
    CReferenceSession(tcp::socket socket, CSessions &sessions, bool swap)
        : m_socket(std::move(socket))
        , m_sessions(sessions)
        , m_swap(swap)
        , m_holdTimer(m_socket.get_executor())
    {
    }

    void StartRead()
    {
        boost::asio::async_read(
            m_socket, boost::asio::buffer(m_header, 4),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->OnReadHeader(error);
            });
    }

    void Write(const CFrame &frame, const CReferenceSession *from)
    {
        if (!m_swap)
            return Queue(frame);
        if (!m_held) {
            m_held = frame;
            m_heldFrom = from;
            m_holdTimer.expires_after(std::chrono::milliseconds(20));
            m_holdTimer.async_wait([self = shared_from_this()](boost::system::error_code error) {
                if (!error)
                    self->Release();
            });
            return;
        }
        if (from == m_heldFrom) {
            Release();
            return Write(frame, from);
        }
        m_holdTimer.cancel();
        Queue(frame);
        Queue(std::exchange(m_held, nullptr));
    }

private:
    void Queue(const CFrame &frame)
    {
        const bool idle = m_writeQueue.empty();
        m_writeQueue.push_back(frame);
        if (idle && !m_failed)
            WriteFront();
    }

    void Release()
    {
        m_holdTimer.cancel();
        if (m_held)
            Queue(std::exchange(m_held, nullptr));
    }

    void OnReadHeader(boost::system::error_code error)
    {
        if (error)
            return Fail();
        const auto *b = m_header;
        const std::uint32_t length = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                     std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        m_body.resize(length);
        boost::asio::async_read(
            m_socket, boost::asio::buffer(m_body),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->OnReadBody(error);
            });
    }

    void OnReadBody(boost::system::error_code error)
    {
        if (error)
            return Fail();
        auto frame = std::make_shared<std::vector<char>>(4 + m_body.size());
        std::memcpy(frame->data(), m_header, 4);
        std::memcpy(frame->data() + 4, m_body.data(), m_body.size());
        const CFrame shared = std::move(frame);
        for (const auto &session : m_sessions)
            session->Write(shared, this);
        StartRead();
    }

    void WriteFront()
    {
        boost::asio::async_write(
            m_socket, boost::asio::buffer(*m_writeQueue.front()),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->OnWriteComplete(error);
            });
    }

    void OnWriteComplete(boost::system::error_code error)
    {
        if (error)
            return Fail();
        m_writeQueue.pop_front();
        if (!m_writeQueue.empty())
            WriteFront();
    }

    void Fail()
    {
        if (m_failed)
            return;
        m_failed = true;
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_writeQueue.clear();
        m_held = nullptr;
        m_holdTimer.cancel();
        m_sessions.erase(shared_from_this());
    }

    tcp::socket m_socket;
    CSessions &m_sessions;
    unsigned char m_header[4] = {};
    std::vector<char> m_body;
    std::deque<CFrame> m_writeQueue;
    bool m_failed = false;
    // --swap on this connection: the frame waiting for the next one, and whose it is.
    bool m_swap = false;
    CFrame m_held;
    const CReferenceSession *m_heldFrom = nullptr;
    boost::asio::steady_timer m_holdTimer;
};

void Accept(tcp::acceptor &acceptor, CSessions &sessions, bool swap, std::uint64_t &accepted)
{
    acceptor.async_accept([&acceptor, &sessions, swap, &accepted](boost::system::error_code error,
                                                                  tcp::socket socket) {
        if (!error) {
            auto session = std::make_shared<CReferenceSession>(std::move(socket), sessions,
                                                               swap && accepted++ % 2 == 1);
            sessions.insert(session);
            session->StartRead();
        }
        if (error != boost::asio::error::operation_aborted)
            Accept(acceptor, sessions, swap, accepted);
    });
}

} // namespace

int main(int argc, char **argv)
{
    const bool swap = argc == 3 && std::strcmp(argv[2], "--swap") == 0;
    if (argc != 2 && !swap) {
        std::fputs("Usage: reference_relay PORT [--swap]\n", stderr);
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    boost::asio::io_context io;
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(),
                                 std::uint16_t(std::atoi(argv[1])));
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    CSessions sessions;
    std::uint64_t accepted = 0;
    Accept(acceptor, sessions, swap, accepted);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
    io.run();
    return 0;
}
