#include "lines/chatlines.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <langinfo.h>

#include <cwchar>
#include <stdexcept>

namespace {

using boost::asio::ip::tcp;

bool CodesetIs(const char *codeset)
{
    return std::string(nl_langinfo(CODESET)) == codeset;
}

std::vector<char> Payload(const std::string &bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

TEST(ChatLines, PadsTheAddressToFifteenCharactersWithoutCuttingIt)
{
    struct Row
    {
        std::wstring m_address, m_text, m_line;
    };
    const Row rows[] = {
        {L"192.168.1.5", L"hello", L"192.168.1.5    >hello"},
        {L"255.255.255.255", L"x", L"255.255.255.255>x"},
        {L"2001:db8::1234:5678", L"long", L"2001:db8::1234:5678>long"},
        {L"127.0.0.1", L"", L"127.0.0.1      >"},
        {L"", L"vanished", L"               >vanished"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ChatLines::ReceiveLine(row.m_address, row.m_text), row.m_line);
    EXPECT_EQ(ChatLines::AcceptLine(L"127.0.0.1"), L"127.0.0.1      >Accept");
}

TEST(ChatLines, ErrorAndExceptionLinesAreTheirDescriptions)
{
    const boost::system::error_code eof = boost::asio::error::eof;
    EXPECT_EQ(ChatLines::ErrorLine(eof), ChatLines::WideText(eof.message()));
    EXPECT_FALSE(ChatLines::ErrorLine(eof).empty());
    EXPECT_EQ(ChatLines::ExceptionLine(std::runtime_error("bind failed")), L"bind failed");
}

TEST(ChatLinesUtf8, PayloadTextEndsAtTheFirstZeroByteAndReplacesInvalidBytes)
{
    if (!CodesetIs("UTF-8"))
        GTEST_SKIP() << "needs a UTF-8 locale";
    struct Row
    {
        std::string m_bytes;
        std::wstring m_text;
    };
    const Row rows[] = {
        {"abc", L"abc"},
        {"", L""},
        {std::string("ab\0cd", 5), L"ab"},
        {std::string("\0abc", 4), L""},
        {"a\xff"
         "b",
         L"a\xFFFD"
         "b"},
        {"\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe3\x81\x88\xe3\x81\x8a",
         L"\x3042\x3044\x3046\x3048\x304a"},
        {"x\xe3\x81", L"x\xFFFD\xFFFD"},
        {"\xe3\x81"
         "a",
         L"\xFFFD\xFFFD"
         "a"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ChatLines::PayloadText(Payload(row.m_bytes)), row.m_text) << row.m_bytes;
}

// What the C library makes of the bytes, a character at a time, each byte it cannot take as
// U+FFFD: the decoding that local text and payloads in the locale's encoding must give, also
// where they take ASCII bytes without asking it.
std::wstring ByTheCLibrary(const std::string &bytes)
{
    std::wstring text;
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < bytes.size();) {
        wchar_t ch = 0;
        const std::size_t used = std::mbrtowc(&ch, bytes.data() + pos, bytes.size() - pos, &state);
        if (used == std::size_t(-1) || used == std::size_t(-2)) {
            text += L'\xFFFD';
            state = std::mbstate_t{};
            ++pos;
        } else {
            text += ch;
            pos += used == 0 ? 1 : used;
        }
    }
    return text;
}

TEST(ChatLinesUtf8, AsciiBytesDecodeAsTheCLibraryDecodesThem)
{
    if (!CodesetIs("UTF-8"))
        GTEST_SKIP() << "needs a UTF-8 locale";
    const std::string samples[] = {
        "plain \t\r\n\x01\x7f",
        "x\xe3\x81"
        "a",
        "\xc3",
        "\xc0\x80 overlong",
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80 beyond",
        std::string(300, 'a') + "\xe3\x81\x82" + std::string(255, 'b') + "\xff" + "c",
        std::string("a\0b", 3),
    };
    for (const std::string &bytes : samples) {
        EXPECT_EQ(ChatLines::WideText(bytes), ByTheCLibrary(bytes)) << bytes;
        const std::string message = bytes.substr(0, bytes.find('\0'));
        EXPECT_EQ(ChatLines::PayloadText(Payload(bytes)), ByTheCLibrary(message)) << bytes;
    }
}

TEST(ChatLinesUtf8, NarrowAndWideTextConvertInTheLocale)
{
    if (!CodesetIs("UTF-8"))
        GTEST_SKIP() << "needs a UTF-8 locale";
    const std::wstring hiragana = L"\x3042\x3044\x3046\x3048\x304a";
    EXPECT_EQ(ChatLines::NarrowText(hiragana).size(), 15u);
    EXPECT_EQ(ChatLines::WideText(ChatLines::NarrowText(hiragana)), hiragana);
    // A lone surrogate has no UTF-8 form.
    EXPECT_EQ(ChatLines::NarrowText(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a?b");
    EXPECT_EQ(ChatLines::WideText(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(ChatLines, AddressTextNeverThrows)
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    EXPECT_EQ(ChatLines::AddressText(ours), L""); // not open
    ours.connect(acceptor.local_endpoint());
    tcp::socket theirs(io);
    acceptor.accept(theirs);
    EXPECT_EQ(ChatLines::AddressText(ours), L"127.0.0.1");

    // The peer resets: the address can no longer be asked for.
    theirs.set_option(boost::asio::socket_base::linger(true, 0));
    theirs.close();
    char byte;
    boost::system::error_code error;
    ours.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::connection_reset);
    EXPECT_EQ(ChatLines::AddressText(ours), L"");
    ours.close();
    EXPECT_EQ(ChatLines::AddressText(ours), L"");
}

TEST(ChatLines, AddressTextOfAnIpv6Peer)
{
    boost::asio::io_context io;
    boost::system::error_code error;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v6(), error);
    if (!error)
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), error);
    if (!error)
        acceptor.listen(1, error);
    if (error)
        GTEST_SKIP() << "no IPv6 loopback here";
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    EXPECT_EQ(ChatLines::AddressText(ours), L"::1");
}

// Run by the ChatLinesShiftJis ctest entry with LC_ALL=ja_JP.SJIS and LOCPATH naming a
// locale made by localedef; elsewhere these cases skip.
class ShiftJis : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CodesetIs("SHIFT_JIS"))
            GTEST_SKIP() << "the Shift-JIS locale is not in use";
    }
};

TEST_F(ShiftJis, FiveHiraganaAreTenBytes)
{
    const std::string bytes = "\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8";
    const std::wstring hiragana = L"\x3042\x3044\x3046\x3048\x304a";
    EXPECT_EQ(ChatLines::PayloadText(Payload(bytes)), hiragana);
    EXPECT_EQ(ChatLines::NarrowText(hiragana), bytes);
    EXPECT_EQ(ChatLines::NarrowText(ChatLines::ReceiveLine(L"127.0.0.1", hiragana)),
              "127.0.0.1      >" + bytes);
}

TEST_F(ShiftJis, InvalidBytesAndUnrepresentableCharacters)
{
    // A lead byte without a valid trail byte, and a byte that starts nothing.
    EXPECT_EQ(ChatLines::PayloadText(Payload("\x82 a\x80"
                                             "b")),
              L"\xFFFD a\xFFFD"
              "b");
    EXPECT_EQ(ChatLines::PayloadText(Payload("z\x82")), L"z\xFFFD");
    EXPECT_EQ(ChatLines::NarrowText(L"caf\xe9"), "caf?");
}

} // namespace
