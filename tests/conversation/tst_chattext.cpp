// The windows' lines in QString: decoded straight from the bytes, they hold exactly the
// characters that ChatLines' wide text holds once it is a QString, whatever the bytes and
// the wire encoding.

#include "conversation/chattext.h"

#include "lines/chatlines.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <langinfo.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<char> Payload(const std::string &bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Wide text as UTF-16, code point for code point. QString::fromStdWString is no reference:
// it drops a U+FEFF at the start, which the lines keep.
QString Utf16(const std::wstring &wide)
{
    QString text;
    for (const wchar_t ch : wide)
        text += QChar::fromUcs4(char32_t(ch));
    return text;
}

// Byte strings that take each path of the decoders: invalid and cut-off sequences, zero
// bytes, a leading U+FEFF (which QString's conversion from UTF-32 drops at the very start),
// characters beyond the BMP, a surrogate written as UTF-8, and runs longer than a decoder's
// piece with a character across the boundary.
std::vector<std::string> Samples()
{
    std::vector<std::string> samples = {
        "",
        "abc",
        std::string("ab\0cd", 5),
        "a\xff"
        "b\x80",
        "x\xe3\x81",
        "\xe3\x81\x82\xe3\x81\x84",
        "\xef\xbb\xbfhello",
        "\xef\xbb\xbf\xef\xbb\xbf"
        "twice",
        "\xef\xbb\xbf",
        "mid\xef\xbb\xbf",
        "\xf0\x9f\x98\x80 smile",
        "\xed\xa0\x80 lone",
        "\x82\xa0\x82\xa2 sjis",
        "+2D3eAA- seven",
        "+2AA- lone seven",
        "\r\n\tcontrol\x7f",
    };
    std::string run(255, 'r');
    samples.push_back(run + "\xf0\x9f\x98\x80" + run);
    samples.push_back(std::string(1000, '\xff'));
    return samples;
}

class ChatTextTest : public ::testing::TestWithParam<const char *>
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(ChatLines::SetWireEncoding(GetParam(), &error)) << error;
    }
    void TearDown() override { ChatLines::SetWireEncoding("", nullptr); }
};

TEST_P(ChatTextTest, PayloadsAndReceivedLinesHoldWhatTheWideTextHolds)
{
    for (const std::string &bytes : Samples()) {
        const std::vector<char> payload = Payload(bytes);
        const std::wstring wide = ChatLines::PayloadText(payload);
        EXPECT_EQ(ChatText::PayloadText(payload), Utf16(wide)) << bytes;
        for (const char *address : {"127.0.0.1", "", "2001:db8::1234:5678"}) {
            const std::wstring wideAddress = ChatLines::WideText(address);
            EXPECT_EQ(ChatText::ReceiveLine(QString::fromLatin1(address), payload),
                      Utf16(ChatLines::ReceiveLine(wideAddress, wide)))
                << address << " " << bytes;
            EXPECT_EQ(ChatText::AcceptLine(QString::fromLatin1(address)),
                      Utf16(ChatLines::AcceptLine(wideAddress)));
        }
    }
}

TEST_P(ChatTextTest, LocalTextHoldsWhatTheWideTextHolds)
{
    for (const std::string &bytes : Samples())
        EXPECT_EQ(ChatText::LocalText(bytes), Utf16(ChatLines::WideText(bytes))) << bytes;
    const boost::system::error_code eof = boost::asio::error::eof;
    EXPECT_EQ(ChatText::ErrorLine(eof), Utf16(ChatLines::ErrorLine(eof)));
    const boost::system::system_error timedOut(boost::asio::error::timed_out, "connect");
    EXPECT_EQ(ChatText::ExceptionLine(timedOut), Utf16(ChatLines::ExceptionLine(timedOut)));
}

INSTANTIATE_TEST_SUITE_P(WireEncodings,
                         ChatTextTest,
                         ::testing::Values("", "UTF-8", "CP932", "UTF-7"),
                         [](const auto &info) {
                             std::string name = *info.param ? info.param : "Locale";
                             std::erase(name, '-');
                             return name;
                         });

// The same characters, spelled out, under the UTF-8 locale the tests run in.
TEST(ChatTextUtf8, LinesAsTheWindowsShowThem)
{
    if (std::string(nl_langinfo(CODESET)) != "UTF-8")
        GTEST_SKIP() << "needs a UTF-8 locale";
    EXPECT_EQ(ChatText::PayloadText(Payload("\xef\xbb\xbfhi")), QStringLiteral("\uFEFFhi"));
    EXPECT_EQ(ChatText::ReceiveLine(QStringLiteral("127.0.0.1"), Payload("\xef\xbb\xbfhi")),
              QStringLiteral("127.0.0.1      >\uFEFFhi"));
    EXPECT_EQ(ChatText::PayloadText(Payload("\xf0\x9f\x98\x80")),
              QString::fromUtf8("\xf0\x9f\x98\x80"));
    EXPECT_EQ(ChatText::PayloadText(Payload(std::string("a\xff\0z", 4))),
              QStringLiteral("a\uFFFD"));
    EXPECT_EQ(ChatText::ReceiveLine(QStringLiteral("255.255.255.255"), Payload("x")),
              QStringLiteral("255.255.255.255>x"));
    EXPECT_EQ(ChatText::AcceptLine(QString()), QStringLiteral("               >Accept"));
    EXPECT_EQ(ChatText::ExceptionLine(std::runtime_error("bind failed")),
              QStringLiteral("bind failed"));
}

} // namespace
