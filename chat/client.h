#pragma once

// A chat client: resolves a host and a port, connects to the first address that
// accepts, hands every received payload to OnReceive and sends what Send is given.
// Connection, reads, writes and every callback run on the client's own I/O thread;
// the name lookup runs on a thread of its own that nobody waits for, so that neither
// a lookup nor a connect that never ends can hold up Close.

#include "chat/roomkey.h"
#include "chat/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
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
    /// User-interface thread: the connection of the next Connect speaks TLS 1.3 with key as its
    /// pre-shared key; none, the default, for plain frames. A handshake that fails ends the
    /// attempt with a CHandshakeFailure through OnException; OnConnect comes once it is done.
    void SetRoomKey(std::optional<CRoomKey> key);
    /// User-interface thread: how long each address may take to accept the connection of
    /// the next Connect before the next one is tried (15 s unless set); past the last
    /// address it fails with boost::asio::error::timed_out. Zero or less: as long as the
    /// system's own connect takes.
    void SetConnectTimeout(std::chrono::milliseconds timeout);
    /// User-interface thread: closes any previous connection, then resolves host and port
    /// (a number or a service name) and connects on a new I/O thread. Returns at once.
    void Connect(const std::string &host, const std::string &port);
    /// User-interface thread: queues one message; it is written once the connection is up,
    /// after every message sent before it. Size 0 sends nothing. False only without a
    /// connection object (before Connect, after Close).
    bool Send(const char *data, std::size_t size);
    /// Any thread but the I/O thread (there it does nothing): closes the connection and waits
    /// for the I/O thread. A lookup or connection attempt still under way goes on until
    /// kCloseGrace after Connect, so that what a quick one ends with is reported as before;
    /// past that it is cut short and reported as boost::asio::error::operation_aborted.
    /// Never waits for the network longer than that.
    void Close();

    /// I/O thread, from a callback: no payload is delivered after the one under way until
    /// ResumeReading; what the server sends meanwhile waits in the kernel, so TCP holds it
    /// back. Sending goes on.
    void PauseReading();
    /// User-interface thread: the connection reads on, in order, with what it held back;
    /// nothing without a connection.
    void ResumeReading();

    /// How long after Connect a Close still lets the connection attempt finish by itself.
    static constexpr std::chrono::milliseconds kCloseGrace{50};
    /// The connection timeout unless SetConnectTimeout changes it.
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{15000};

protected:
    /// I/O thread: the connection is up, and reads; what was sent before goes out now.
    virtual void OnConnect();
    /// I/O thread: one payload received.
    virtual void OnReceive(const std::vector<char> &payload);
    /// I/O thread: an exception ended the I/O thread (resolution failed, every address
    /// failed to connect or timed out, Close cut the attempt short, or a handler threw).
    virtual void OnException(const std::exception &e);
    /// I/O thread: the connection ended: once, with its first cause (a read or a write that
    /// failed, a bound it passed, or operation_aborted from Close).
    virtual void OnError(const boost::system::error_code &error);

private:
    class CInner;
    class CLookup;

    static void Run(CClient &client);

    boost::asio::io_context m_ioContext;
    boost::thread m_thread;
    boost::shared_ptr<CInner> m_inner;
    CLimits m_limits;
    std::optional<CRoomKey> m_roomKey;
    std::chrono::milliseconds m_connectTimeout = kDefaultConnectTimeout;
};

} // namespace CChat
