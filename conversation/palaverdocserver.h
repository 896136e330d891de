#pragma once

#include "chat/admission.h"
#include "conversation/palaverdoc.h"
#include "conversation/passphrase.h"
#include "conversation/roomkeymaker.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

namespace CChat {
class CServer;
}

/// The chat document that runs a relay: it asks for a port, listens on it, logs
/// every accept, message and connection error as a line, and relays every
/// message to every connected peer.
class CPalaverDocServer : public CPalaverDoc
{
    Q_OBJECT

public:
    CPalaverDocServer();
    ~CPalaverDocServer() override;

    /// User-interface thread: the port dialog (preset 10000, its passphrase field filled from
    /// the secret store), then Listen.
    bool OnNewDocument() override;

    /// User-interface thread: starts the relay on port of the profile's ListenAddress
    /// (0.0.0.0 by default), admitting whom AllowFrom and MaxPerAddress let in, and titles the
    /// window "server:<port>". The socket is opened
    /// later on the server's I/O thread; a server that cannot even be started, or an
    /// address that is none, is reported in a message box and false is returned. With a
    /// passphrase the room speaks TLS alone: the window says so in its first line, and the
    /// relay starts once the room key is made off this thread (the passphrase is wiped then).
    bool Listen(std::uint16_t port, CPassphrase passphrase = {});

    /// Any thread: the address that a ListenAddress text names, an IPv4 or IPv6 address as
    /// written or an IPv6 one in brackets ([::1]); none for anything else.
    static std::optional<boost::asio::ip::address> ParseListenAddress(const QString &text);

    /// Any thread: the port the server listens on, 0 until it listens.
    std::uint16_t GetListeningPort() const { return m_listeningPort.load(); }

    boost::shared_ptr<CChat::CServer> m_spServer;

private:
    CChat::CAdmission Admission();
    void OnRoomKey(const boost::asio::ip::tcp::endpoint &endpoint,
                   std::optional<CChat::CRoomKey> key,
                   const QString &failure);

    std::atomic<std::uint16_t> m_listeningPort{0};
    CRoomKeyMaker m_keyMaker;
};
