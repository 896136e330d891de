#pragma once

#include "docs/palaverdoc.h"

#include <boost/shared_ptr.hpp>

#include <chrono>

namespace CChat {
class CClient;
}

/// The chat document that takes part in a conversation: it asks for a host and a
/// port, connects there, and shows every relayed message and any connection
/// failure as a line.
class CPalaverDocClient : public CPalaverDoc
{
    Q_OBJECT

public:
    CPalaverDocClient();
    ~CPalaverDocClient() override;

    /// User-interface thread: the connection dialog (presets "localhost" and
    /// "10000"), then Connect.
    bool OnNewDocument() override;

    /// User-interface thread: creates the client, which connects on its own I/O
    /// thread, and titles the window "<host>:<port>". A client that cannot be
    /// created is reported in a message box and false is returned.
    bool Connect(const QString &host, const QString &port);

    /// User-interface thread: how long each address may take to accept a connection, the
    /// profile's top-level ConnectTimeout in seconds; 15 s when it is missing, not a
    /// number, or not above zero.
    static std::chrono::milliseconds ConnectTimeout();

    boost::shared_ptr<CChat::CClient> m_spClient;
};
