#pragma once

// A CServer that records every callback under a lock and relays like the server
// document: each received payload goes back out with Broadcast.

#include "chat/server.h"

#include "exception_code.h"
#include "peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace PalaverTest {

struct CServerEvent
{
    enum Kind { Accept, Receive, Error };
    Kind m_kind;
    std::uint16_t m_peerPort; // 0 when the socket has no peer (a failed accept)
    Bytes m_payload;
    boost::system::error_code m_error;
    bool m_insideRun = false; // reported from inside OnRun: from the fan-out of a run
};

class CRecordingServer : public CChat::CServer
{
public:
    ~CRecordingServer() override { Stop(); }

    /// Set before Start; run on the I/O thread inside the callback of the same name.
    std::function<void(const Bytes &)> m_onReceive;
    std::function<void()> m_onAccept;
    std::function<void()> m_onListen;

    std::vector<CServerEvent> Events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<CServerEvent> Events(CServerEvent::Kind kind) const
    {
        std::vector<CServerEvent> some;
        for (const auto &event : Events())
            if (event.m_kind == kind)
                some.push_back(event);
        return some;
    }

    std::vector<boost::system::error_code> Exceptions() const
    {
        std::lock_guard lock(m_mutex);
        return m_exceptions;
    }

    /// The port of the latest OnListen, once it has come; 0 on timeout.
    std::uint16_t WaitListening(std::size_t listens = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        WaitFor(
            [&] {
                std::lock_guard lock(m_mutex);
                return m_ports.size() >= listens;
            },
            timeout);
        std::lock_guard lock(m_mutex);
        return m_ports.size() >= listens ? m_ports.back() : 0;
    }

    bool WaitEvents(CServerEvent::Kind kind, std::size_t count)
    {
        return WaitFor([&] { return Events(kind).size() >= count; });
    }

protected:
    void OnRun(const boost::shared_ptr<std::vector<char>> &run) override
    {
        t_insideRun = true;
        CServer::OnRun(run);
        t_insideRun = false;
    }

    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override
    {
        Record({CServerEvent::Receive, PeerPort(socket), payload, {}});
        if (m_onReceive)
            m_onReceive(payload);
        Broadcast(payload.data(), payload.size());
    }

    void OnAccept(boost::asio::ip::tcp::socket &socket) override
    {
        const std::uint16_t port = PeerPort(socket);
        {
            std::lock_guard lock(m_mutex);
            m_sessionPorts[&socket] = port;
        }
        Record({CServerEvent::Accept, port, {}, {}});
        if (m_onAccept)
            m_onAccept();
    }

    void OnError(boost::asio::ip::tcp::socket &socket,
                 const boost::system::error_code &error) override
    {
        // A socket closed by Stop no longer knows its peer: name it by its session.
        std::uint16_t port = PeerPort(socket);
        if (port == 0) {
            std::lock_guard lock(m_mutex);
            const auto known = m_sessionPorts.find(&socket);
            port = known == m_sessionPorts.end() ? 0 : known->second;
        }
        Record({CServerEvent::Error, port, {}, error, t_insideRun});
    }

    void OnException(const std::exception &e) override
    {
        std::lock_guard lock(m_mutex);
        m_exceptions.push_back(CodeOf(e));
    }

    void OnListen(const boost::asio::ip::tcp::endpoint &endpoint) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_ports.push_back(endpoint.port());
        }
        if (m_onListen)
            m_onListen();
    }

private:
    static std::uint16_t PeerPort(const boost::asio::ip::tcp::socket &socket)
    {
        boost::system::error_code error;
        const auto endpoint = socket.remote_endpoint(error);
        return error ? 0 : endpoint.port();
    }

    void Record(CServerEvent event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    static inline thread_local bool t_insideRun = false;

    mutable std::mutex m_mutex;
    std::vector<CServerEvent> m_events;
    std::vector<boost::system::error_code> m_exceptions;
    std::vector<std::uint16_t> m_ports;
    std::map<const void *, std::uint16_t> m_sessionPorts;
};

/// A recording server started on a system-chosen port, and peers that it has accepted.
class CServerFixture : public ::testing::Test
{
protected:
    void StartServer(const CChat::CLimits &limits = CChat::CLimits())
    {
        m_server.SetLimits(limits);
        m_server.Start(0);
        m_port = m_server.WaitListening();
        ASSERT_NE(m_port, 0);
    }

    /// A peer whose session the server has accepted.
    CPeer Join()
    {
        const std::size_t accepted = m_server.Events(CServerEvent::Kind::Accept).size();
        CPeer peer = CPeer::Connect(m_port);
        EXPECT_TRUE(peer.Valid());
        EXPECT_TRUE(m_server.WaitEvents(CServerEvent::Kind::Accept, accepted + 1));
        return peer;
    }

    CRecordingServer m_server;
    std::uint16_t m_port = 0;
};

} // namespace PalaverTest
