#pragma once

// The lines of lines/chatlines.h as the windows keep them, in QString: each payload and each
// local text is decoded once, straight into the line, to the very characters of the wide
// text of ChatLines, one for one: a U+FEFF at the start stays (QString::fromStdWString
// would take it for a byte order mark and leave it out).
//
// Threads: as ChatLines; every function here may run on any thread.

#include "chat/admission.h"
#include "chat/roomkey.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <QString>

#include <exception>
#include <string_view>
#include <vector>

namespace ChatText {

/// Any thread. ChatLines::PayloadText.
QString PayloadText(const std::vector<char> &payload);

/// Any thread. ChatLines::WideText.
QString LocalText(std::string_view narrow);

/// The socket's I/O thread. ChatLines::AddressText. Never throws.
QString AddressText(const boost::asio::ip::tcp::socket &socket);

/// Any thread. ChatLines::ReceiveLine of the address and the payload's message text.
QString ReceiveLine(const QString &address, const std::vector<char> &payload);

/// Any thread. ChatLines::AcceptLine.
QString AcceptLine(const QString &address);

/// Any thread. ChatLines::RefuseLine.
QString RefuseLine(const QString &address, CChat::CRefusal why);

/// Any thread. ChatLines::ErrorLine.
QString ErrorLine(const boost::system::error_code &error);

/// Any thread. ChatLines::ExceptionLine; for a failed handshake, HandshakeLine.
QString ExceptionLine(const std::exception &e);

/// Any thread. What ends a connection whose room key the peer did not take, or whose
/// handshake took too long, by its cause.
QString HandshakeLine(const CChat::CHandshakeFailure &failure);

/// The first line of a window whose room has a passphrase.
QString EncryptedLine();

} // namespace ChatText
