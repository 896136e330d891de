// A reference relay for the relay benchmark, built to the plain per-frame design: one I/O
// thread; per connection one async_read of the 4-byte header into the header field, one of
// exactly the payload into a reused payload buffer; each payload framed once and shared by
// every connection's write queue, the sender's included; one async_write per frame, at most one
// outstanding per connection; default socket options (no TCP_NODELAY). No bounds, no lines
// printed: the only work is relaying.
//
//   reference_relay PORT

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using CFrame = std::shared_ptr<const std::vector<char>>;

class CReferenceSession;
using CSessions = std::set<std::shared_ptr<CReferenceSession>>;

class CReferenceSession : public std::enable_shared_from_this<CReferenceSession>
{
public:
    CReferenceSession(tcp::socket socket, CSessions &sessions)
        : m_socket(std::move(socket))
        , m_sessions(sessions)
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

    void Write(const CFrame &frame)
    {
        const bool idle = m_writeQueue.empty();
        m_writeQueue.push_back(frame);
        if (idle && !m_failed)
            WriteFront();
    }

private:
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
            session->Write(shared);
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
        m_sessions.erase(shared_from_this());
    }

    tcp::socket m_socket;
    CSessions &m_sessions;
    unsigned char m_header[4] = {};
    std::vector<char> m_body;
    std::deque<CFrame> m_writeQueue;
    bool m_failed = false;
};

void Accept(tcp::acceptor &acceptor, CSessions &sessions)
{
    acceptor.async_accept(
        [&acceptor, &sessions](boost::system::error_code error, tcp::socket socket) {
            if (!error) {
                auto session = std::make_shared<CReferenceSession>(std::move(socket), sessions);
                sessions.insert(session);
                session->StartRead();
            }
            if (error != boost::asio::error::operation_aborted)
                Accept(acceptor, sessions);
        });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("Usage: reference_relay PORT\n", stderr);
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
    Accept(acceptor, sessions);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
    io.run();
    return 0;
}
