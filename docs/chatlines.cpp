#include "docs/chatlines.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace ChatLines {

namespace {

constexpr wchar_t kReplacement = L'\xFFFD';
constexpr std::size_t kAddressWidth = 15;

// Decodes with the C library in the current locale; every byte that does not start
// a valid character, a cut-off sequence at the end included, becomes U+FFFD.
std::wstring Decode(const char *data, std::size_t size)
{
    std::wstring wide;
    wide.reserve(size);
    std::mbstate_t state{};
    std::size_t pos = 0;
    while (pos < size) {
        wchar_t ch = 0;
        const std::size_t used = std::mbrtowc(&ch, data + pos, size - pos, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            wide.push_back(kReplacement);
            state = std::mbstate_t{};
            ++pos;
        } else {
            wide.push_back(ch);
            pos += used == 0 ? 1 : used; // 0: a zero byte, decoded as L'\0'
        }
    }
    return wide;
}

} // namespace

std::wstring PayloadText(const std::vector<char> &payload)
{
    const auto end = std::find(payload.begin(), payload.end(), '\0');
    return Decode(payload.data(), std::size_t(end - payload.begin()));
}

std::wstring WideText(const std::string &narrow)
{
    return Decode(narrow.data(), narrow.size());
}

std::string NarrowText(const std::wstring &wide)
{
    std::string narrow;
    narrow.reserve(wide.size());
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (const wchar_t ch : wide) {
        const std::size_t used = std::wcrtomb(bytes, ch, &state);
        if (used == static_cast<std::size_t>(-1)) {
            narrow.push_back('?');
            state = std::mbstate_t{};
        } else {
            narrow.append(bytes, used);
        }
    }
    return narrow;
}

std::wstring AddressText(const boost::asio::ip::tcp::socket &socket)
{
    try {
        boost::system::error_code error;
        const auto endpoint = socket.remote_endpoint(error);
        if (error)
            return std::wstring();
        return WideText(endpoint.address().to_string());
    } catch (const std::exception &) {
        return std::wstring();
    }
}

std::wstring ReceiveLine(const std::wstring &address, const std::wstring &text)
{
    std::wstring line = address;
    if (line.size() < kAddressWidth)
        line.append(kAddressWidth - line.size(), L' ');
    line += L'>';
    line += text;
    return line;
}

std::wstring AcceptLine(const std::wstring &address)
{
    return ReceiveLine(address, L"Accept");
}

std::wstring ErrorLine(const boost::system::error_code &error)
{
    return WideText(error.message());
}

std::wstring ExceptionLine(const std::exception &e)
{
    return WideText(e.what());
}

} // namespace ChatLines
