#pragma once

// The text of the lines a chat window shows, formatted without any toolkit so
// that palaver-relay prints exactly what a server window shows.
//
// Wide text is std::wstring; narrow text is the locale's multibyte encoding
// (the process calls setlocale(LC_ALL, "") at start).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <vector>

namespace ChatLines {

/// Any thread. The message text of a payload: the bytes up to the first zero byte,
/// decoded in the locale's multibyte encoding; each invalid byte becomes U+FFFD.
std::wstring PayloadText(const std::vector<char> &payload);

/// Any thread. Narrow (locale multibyte) text to wide; invalid bytes become U+FFFD.
std::wstring WideText(const std::string &narrow);

/// Any thread. Wide text to the locale's multibyte encoding; a character the
/// encoding cannot represent becomes '?'.
std::string NarrowText(const std::wstring &wide);

/// The socket's I/O thread. The peer's address in its standard text form, without
/// the port; empty when the peer can no longer be asked (it vanished). Never throws.
std::wstring AddressText(const boost::asio::ip::tcp::socket &socket);

/// "%-15s>%s": the address padded with spaces to 15 characters (never cut), '>', the text.
std::wstring ReceiveLine(const std::wstring &address, const std::wstring &text);

/// "%-15s>Accept".
std::wstring AcceptLine(const std::wstring &address);

/// The error's message text, as its category describes its value.
std::wstring ErrorLine(const boost::system::error_code &error);

/// The exception's description (what()).
std::wstring ExceptionLine(const std::exception &e);

} // namespace ChatLines
