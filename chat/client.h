#pragma once

// A chat client: resolves a host and a port, connects to the first address that
// accepts, hands every received payload to OnReceive and sends what Send is given.
// Resolution, connection, reads, writes and every callback run on the client's
// own I/O thread.

#include "chat/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace CChat {

class CClient
{
public:
    /// User-interface thread: no connection, nothing on the network.
    CClient();
    CClient(const CClient &) = delete;
    CClient &operator=(const CClient &) = delete;
    /// User-interface thread: Close, then releases everything. A subclass calls Close
    /// itself first, since the I/O thread calls its overrides until the join returns.
    virtual ~CClient();

    /// User-interface thread: the bounds of the connection of the next Connect.
    void SetLimits(const CLimits &limits);
    /// User-interface thread: closes any previous connection, then resolves host and port
    /// (a number or a service name) and connects on a new I/O thread. Returns at once.
    void Connect(const std::string &host, const std::string &port);
    /// User-interface thread: queues one message; it is written once the connection is up,
    /// after every message sent before it. Size 0 sends nothing. False only without a
    /// connection object (before Connect, after Close).
    bool Send(const char *data, std::size_t size);
    /// Any thread but the I/O thread (there it does nothing): closes the connection and waits
    /// for the I/O thread, including the rest of a resolution or connection attempt.
    void Close();

protected:
    /// I/O thread: one payload received.
    virtual void OnReceive(const std::vector<char> &payload);
    /// I/O thread: an exception ended the I/O thread (resolution failed, every address
    /// failed to connect, or a handler threw).
    virtual void OnException(const std::exception &e);
    /// I/O thread: a read or a write on the connection failed.
    virtual void OnError(const boost::system::error_code &error);

private:
    class CInner;

    static void DoConnect(CClient *client,
                          const boost::shared_ptr<CInner> &inner,
                          const std::string &host,
                          const std::string &port);
    static void Run(CClient &client);

    boost::asio::io_context m_ioContext;
    boost::thread m_thread;
    boost::shared_ptr<CInner> m_inner;
    CLimits m_limits;
};

} // namespace CChat
