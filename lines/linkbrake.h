#pragma once

// Between a network object's I/O thread and the thread that shows (or prints) the lines its
// callbacks hand over: every line is counted in a CLineBacklog; a peer whose lines pile up
// while that thread is behind is read no more until the backlog lets it read on; and the
// teardown releases the backlog before it stops the network object, so that no callback runs
// after it. Toolkit-free: the chat windows' links and palaver-relay's printer share it.

#include "chat/client.h"
#include "chat/server.h"
#include "lines/linebacklog.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <type_traits>

/// Network: CChat::CServer, each of whose sessions is a source of its own, or CChat::CClient,
/// whose connection is one source.
template<typename Network> class CLinkBrake
{
    static constexpr bool kServer = std::is_same_v<Network, CChat::CServer>;
    static_assert(kServer || std::is_same_v<Network, CChat::CClient>);

public:
    /// Who a line comes from: the socket of a server's session, or true for what a client's
    /// server sent; {} for the network object's own news (errors, exceptions), which never
    /// holds anything back.
    using CFrom = std::conditional_t<kServer, const boost::asio::ip::tcp::socket *, bool>;

    /// The owner's thread: from now on backlog holds network's peers back, and resumes them on
    /// the thread that calls its Shown (for a client, the user-interface thread). The backlog
    /// must outlive network's I/O thread (see Shut).
    CLinkBrake(Network &network, CLineBacklog &backlog)
        : m_network(network)
        , m_backlog(backlog)
    {
        if constexpr (kServer)
            m_backlog.SetResume(
                [&network](CLineBacklog::CSource session) { network.ResumeReading(session); });
        else
            m_backlog.SetResume([&network](CLineBacklog::CSource) { network.ResumeReading(); });
    }
    CLinkBrake(const CLinkBrake &) = delete;
    CLinkBrake &operator=(const CLinkBrake &) = delete;
    /// The owner's thread: nothing is held back or resumed any more, if Shut has not done it.
    ~CLinkBrake() { m_backlog.Release(); }

    /// I/O thread, from a callback, before a line that takes size (its CLineBacklog::Size, or
    /// whatever else it holds) is handed over: counts it, and pauses its peer when that peer's
    /// lines pile up. The line itself goes either way.
    void Admit(std::size_t size, CFrom from = {})
    {
        if constexpr (kServer) {
            const CLineBacklog::CSource source =
                from ? m_network.SessionId(*from) : CLineBacklog::kNoSource;
            if (!m_backlog.Admit(source, size))
                m_network.PauseReading(*from);
        } else {
            if (!m_backlog.Admit(from ? kConnection : CLineBacklog::kNoSource, size))
                m_network.PauseReading();
        }
    }

    /// The owner's thread, first thing in the destructor of the class that overrides network's
    /// callbacks (they run until the I/O thread is joined): nothing is held back or resumed
    /// any more, then the network object stops and joins its I/O thread, so no callback runs
    /// after this.
    void Shut()
    {
        m_backlog.Release();
        if constexpr (kServer)
            m_network.Stop();
        else
            m_network.Close();
    }

private:
    // The source of the lines of what a client's server sends.
    static constexpr CLineBacklog::CSource kConnection = 1;

    Network &m_network;
    CLineBacklog &m_backlog;
};
