#pragma once

// The server document's network side without any widget: every event of the
// server becomes one finished line posted to the user-interface thread, and
// every received payload is relayed unchanged to every connected peer.

#include "chat/server.h"
#include "quoin/message.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

class CServerLink : public CChat::CServer
{
public:
    /// User-interface thread: lines go to lines, the listening port to port; both must
    /// outlive the link's I/O thread (the owner calls Stop before they go away).
    CServerLink(Quoin::CQPostMessageToUIThread<QString> &lines, std::atomic<std::uint16_t> &port);
    /// User-interface thread: Stop, so no callback runs on after this.
    ~CServerLink() override;

private:
    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override;
    void OnAccept(boost::asio::ip::tcp::socket &socket) override;
    void OnError(boost::asio::ip::tcp::socket &socket,
                 const boost::system::error_code &error) override;
    void OnException(const std::exception &e) override;
    void OnListen(const boost::asio::ip::tcp::endpoint &endpoint) override;

    void Post(const std::wstring &line);

    Quoin::CQPostMessageToUIThread<QString> &m_lines;
    std::atomic<std::uint16_t> &m_port;
};
