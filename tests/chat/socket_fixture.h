#pragma once

// One I/O thread and framed connections on it, each a CRecordingSocket with a raw loopback peer
// on the other end; shared by the tests of the connection and of the fan-out engine.

#include "peer.h"
#include "recording_socket.h"
#include "tests/support/wait.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

namespace PalaverTest {

using boost::system::error_code;

struct CConnection
{
    boost::shared_ptr<CRecordingSocket> m_socket;
    int m_fd = -1; // the socket's descriptor, to see whether it has read everything
    CPeer m_peer;
};

// One I/O thread; each connection is a CSocket on it with a raw peer on the other end.
class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_work.emplace(boost::asio::make_work_guard(m_io));
        m_thread = std::thread([this] { m_io.run(); });
    }

    void TearDown() override
    {
        boost::asio::post(m_io, [sockets = m_sockets] {
            for (const auto &socket : sockets) {
                error_code ignored;
                socket->m_socket.close(ignored);
            }
        });
        m_work.reset();
        m_thread.join();
        m_sockets.clear();
    }

    CConnection Connect(const CChat::CLimits &limits = CChat::CLimits(), bool keep = true)
    {
        CConnection c;
        c.m_socket = boost::make_shared<CRecordingSocket>(m_io, limits);
        c.m_socket->m_socket.connect({boost::asio::ip::address_v4::loopback(), m_listener.Port()});
        c.m_fd = c.m_socket->m_socket.native_handle();
        c.m_peer = m_listener.Accept();
        boost::asio::post(m_io, [socket = c.m_socket] { socket->StartRead(); });
        if (keep)
            m_sockets.push_back(c.m_socket);
        return c;
    }

    void Write(const boost::shared_ptr<CRecordingSocket> &socket, const Bytes &payload)
    {
        auto frame = CChat::MakeFrame(payload.data(), payload.size());
        boost::asio::post(m_io, [socket, frame] { socket->Write(frame); });
    }

    static bool Consumed(int fd)
    {
        int pending = -1;
        return ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    }

    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;
    CListenSocket m_listener;
    std::vector<boost::shared_ptr<CRecordingSocket>> m_sockets;
};

inline Bytes Pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) % 251);
    return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace PalaverTest
