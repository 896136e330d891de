#pragma once

// The server document's network side without any widget: every event of the
// server (a refused peer's at most once a second for its address) becomes one
// finished line posted to the user-interface thread, and
// every received payload is relayed unchanged to every connected peer. Once
// the backlog of lines not yet shown is full, the peers whose lines fill it are
// read no more until the window has caught up; the others go on.

#include "chat/server.h"
#include "conversation/linklines.h"
#include "lines/linebacklog.h"

#include <QString>

#include <atomic>
#include <cstdint>

class CServerLink final : public CChat::CServer
{
public:
    /// User-interface thread: lines go to lines, counted in backlog, the listening port to
    /// port; all three must outlive the link's I/O thread, which the link's destructor joins.
    CServerLink(CLinkLines<CChat::CServer>::CPoster &lines,
                CLineBacklog &backlog,
                std::atomic<std::uint16_t> &port);
    /// Descriptors that accepting connections leaves to the rest of the program.
    static constexpr int kSpareDescriptors = 16;

    /// User-interface thread: releases the backlog and stops, so no callback runs on
    /// after this.
    ~CServerLink() override;

private:
    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override;
    void OnAccept(boost::asio::ip::tcp::socket &socket) override;
    void OnError(boost::asio::ip::tcp::socket &socket,
                 const boost::system::error_code &error) override;
    void OnException(const std::exception &e) override;
    void OnListen(const boost::asio::ip::tcp::endpoint &endpoint) override;
    void OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CChat::CRefusal why) override;

    CLinkLines<CChat::CServer> m_lines;
    // A peer that is refused again and again leaves one line a second.
    CChat::CRefusalThrottle m_refusals;
    std::atomic<std::uint16_t> &m_port;
};
