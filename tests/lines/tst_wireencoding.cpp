// The wire encoding: payloads in an encoding other than the locale's, in the library
// functions, through the real palaver-relay with raw loopback peers, and at the
// start of palaver.

#include "lines/chatlines.h"
#include "tests/chat/peer.h"
#include "tests/relay/relay_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;

const std::wstring kHiragana = L"\x3042\x3044\x3046\x3048\x304a"; // あいうえお
const std::string kHiraganaCp932 = "\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8";
const std::string kHiraganaUtf8 = "\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe3\x81\x88\xe3\x81\x8a";

std::vector<char> Payload(const std::string &bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Each case starts and ends with the locale's encoding, as a fresh process has it.
class WireEncoding : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(ChatLines::SetWireEncoding("", nullptr)); }
    void TearDown() override { ChatLines::SetWireEncoding("", nullptr); }

    static void Use(const std::string &name)
    {
        std::string error;
        ASSERT_TRUE(ChatLines::SetWireEncoding(name, &error)) << error;
    }
};

TEST_F(WireEncoding, FiveHiraganaAreTenBytesInCp932AndFifteenInUtf8)
{
    struct Row
    {
        const char *m_name;
        std::string m_bytes;
    };
    const Row rows[] = {
        {"CP932", kHiraganaCp932}, {"UTF-8", kHiraganaUtf8}, {"cp932", kHiraganaCp932}};
    for (const Row &row : rows) {
        Use(row.m_name);
        EXPECT_EQ(ChatLines::WireEncoding(), row.m_name);
        EXPECT_EQ(ChatLines::NarrowText(kHiragana), row.m_bytes) << row.m_name;
        EXPECT_EQ(ChatLines::PayloadText(Payload(row.m_bytes)), kHiragana) << row.m_name;
        // The payload ends at its first zero byte whatever the encoding.
        EXPECT_EQ(ChatLines::PayloadText(Payload(row.m_bytes + std::string("\0zz", 3))), kHiragana);
    }
}

TEST_F(WireEncoding, LocalTextKeepsTheLocale)
{
    // The tests run under C.UTF-8: error texts, host names and printed lines stay in it.
    Use("CP932");
    EXPECT_EQ(ChatLines::LocaleText(kHiragana), kHiraganaUtf8);
    EXPECT_EQ(ChatLines::WideText(kHiraganaUtf8), kHiragana);
}

// Only a plain ASCII code set, which no user's text fits in, gets UTF-8 in its place;
// every multibyte (or other) code set keeps the locale's own encoding.
TEST(WireEncodingDefault, PlainAsciiCodeSetsTakeUtf8)
{
    struct Row
    {
        const char *m_codeset;
        const char *m_encoding;
    };
    const Row rows[] = {
        {"ANSI_X3.4-1968", "UTF-8"},
        {"ascii", "UTF-8"},
        {"US-ASCII", "UTF-8"},
        {"646", "UTF-8"},
        {"UTF-8", ""},
        {"SHIFT_JIS", ""},
        {"EUC-JP", ""},
        {"ISO-8859-1", ""},
        {"", ""},
        {"ANSI_X3.4-1986", ""},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ChatLines::DefaultWireEncoding(row.m_codeset), row.m_encoding) << row.m_codeset;
}

TEST_F(WireEncoding, InvalidBytesAndUnrepresentableCharacters)
{
    struct Row
    {
        const char *m_name;
        std::string m_bytes;
        std::wstring m_text;
    };
    const Row decoded[] = {
        // A lead byte without a valid trail byte, and a lead byte cut off at the end.
        {"CP932", "\x82 a", L"\xFFFD a"},
        {"CP932", "z\x82", L"z\xFFFD"},
        // UTF-8 bytes read as CP932 are not the text they were.
        {"UTF-8",
         "a\xff"
         "b",
         L"a\xFFFD"
         "b"},
        {"UTF-8", "x\xe3\x81", L"x\xFFFD\xFFFD"},
    };
    for (const Row &row : decoded) {
        Use(row.m_name);
        EXPECT_EQ(ChatLines::PayloadText(Payload(row.m_bytes)), row.m_text) << row.m_name;
    }
    Use("CP932");
    EXPECT_NE(ChatLines::PayloadText(Payload(kHiraganaUtf8)), kHiragana);

    const Row encoded[] = {
        {"CP932", "caf?", L"caf\xe9"},
        {"UTF-8", "a?b", std::wstring(L"a") + wchar_t(0xD800) + L"b"},
        // A shifting encoding: the '?' goes out in the plain state, and the text ends in it.
        {"ISO-2022-JP", "\x1b$B$\"\x1b(B?\x1b$B$$\x1b(B", L"\x3042\xe9\x3044"},
    };
    for (const Row &row : encoded) {
        Use(row.m_name);
        EXPECT_EQ(ChatLines::NarrowText(row.m_text), row.m_bytes) << row.m_name;
    }
}

TEST_F(WireEncoding, RefusesUnknownAndUnusableNamesAndKeepsTheEncodingInUse)
{
    Use("CP932");
    // iconv_open itself takes the names after "UTF-32LE" (it skips what it does not use
    // in names): as the locale's encoding, UTF-8, CP932.
    for (const char *name : {"NO-SUCH-ENCODING", "CP932//IGNORE", "UTF-16", "UTF-32LE", "!!!",
                             "#$%", "()", "UTF-8!", "U T F 8", "UTF-8 ", "CP932,", "\xc3\xa9"}) {
        std::string error;
        EXPECT_FALSE(ChatLines::SetWireEncoding(name, &error)) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_EQ(ChatLines::WireEncoding(), "CP932");
    }
    EXPECT_EQ(ChatLines::NarrowText(kHiragana), kHiraganaCp932);
    // Names as iconv -l writes them, in any case, are taken.
    for (const char *name : {"cp932", "ISO_8859-1:1987", "ANSI_X3.4-1968", "NF_Z_62-010_(1973)"})
        Use(name);
    // Empty is the locale's encoding again.
    Use("");
    EXPECT_EQ(ChatLines::NarrowText(kHiragana), kHiraganaUtf8);
}

TEST_F(WireEncoding, EveryThreadConvertsWithItsOwnDescriptors)
{
    Use("CP932");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; ++i) {
                if (ChatLines::NarrowText(kHiragana) != kHiraganaCp932 ||
                    ChatLines::PayloadText(Payload(kHiraganaCp932 + "\x82")) !=
                        kHiragana + L"\xFFFD")
                    ++wrong[t];
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The relay decodes for its lines only: a CP932 peer and a UTF-8 peer each get the
// other's bytes unchanged, and a relay told CP932 prints the CP932 peer's text.
TEST(WireEncodingRelay, Cp932AndUtf8PeersThroughOneRelay)
{
    CRelayProcess relay({"--port", "0", "--encoding", "CP932"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0) << "the relay did not say its port";

    CPeer cp932 = CPeer::Connect(port);
    ASSERT_TRUE(cp932.Valid());
    EXPECT_EQ(relay.Out().Next(), "127.0.0.1      >Accept");
    CPeer utf8 = CPeer::Connect(port);
    ASSERT_TRUE(utf8.Valid());
    EXPECT_EQ(relay.Out().Next(), "127.0.0.1      >Accept");

    ASSERT_TRUE(cp932.Send(Frame(kHiraganaCp932)));
    // The relay's stdout is in the locale's encoding (C.UTF-8 in the tests).
    EXPECT_EQ(relay.Out().Next(), "127.0.0.1      >" + kHiraganaUtf8);
    for (CPeer *peer : {&cp932, &utf8})
        EXPECT_EQ(peer->ReadFrame(), ToBytes(kHiraganaCp932));

    ASSERT_TRUE(utf8.Send(Frame(kHiraganaUtf8)));
    const auto garbled = relay.Out().Next();
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->rfind("127.0.0.1      >", 0), 0u);
    EXPECT_NE(*garbled, "127.0.0.1      >" + kHiraganaUtf8);
    for (CPeer *peer : {&cp932, &utf8})
        EXPECT_EQ(peer->ReadFrame(), ToBytes(kHiraganaUtf8));

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20s), 0);
}

// Under the C locale with no encoding named, the relay decodes and prints UTF-8 and says
// so once on stderr; named, the encoding is used as it is, without the note.
TEST(WireEncodingRelay, AsciiLocaleUsesUtf8AndSaysSoOnce)
{
    CRelayProcess relay({"--port", "0"}, {.m_environment = {"LC_ALL=C"}});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0) << "the relay did not say its port";

    CPeer peer = CPeer::Connect(port);
    ASSERT_TRUE(peer.Valid());
    EXPECT_EQ(relay.Out().Next(), "127.0.0.1      >Accept");
    ASSERT_TRUE(peer.Send(Frame(kHiraganaUtf8)));
    EXPECT_EQ(relay.Out().Next(), "127.0.0.1      >" + kHiraganaUtf8);
    EXPECT_EQ(peer.ReadFrame(), ToBytes(kHiraganaUtf8));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20s), 0);
    // Every stderr line, those read above included.
    const std::string err = relay.Err().All();
    int notes = 0;
    for (std::size_t at = err.find("plain ASCII"); at != std::string::npos;
         at = err.find("plain ASCII", at + 1))
        ++notes;
    EXPECT_EQ(notes, 1) << err;

    CRelayProcess named({"--port", "0", "--encoding", "CP932"}, {.m_environment = {"LC_ALL=C"}});
    ASSERT_TRUE(named.Err().Next());
    named.Signal(SIGTERM);
    EXPECT_EQ(named.Wait(20s), 0);
    EXPECT_EQ(named.Err().All().find("plain ASCII"), std::string::npos);
}

// "!!!" and "UTF-8!" are names iconv_open would take (as the locale's encoding, as UTF-8).
TEST(WireEncodingStart, AnUnknownNameEndsTheProgramsWithStatusTwo)
{
    for (const std::string name : {"NO-SUCH-ENCODING", "!!!", "UTF-8!"}) {
        CRelayProcess relay({"--port", "0", "--encoding", name});
        EXPECT_EQ(relay.Wait(20s), 2) << name;
        EXPECT_NE(relay.Err().All().find("unknown encoding '" + name + "'"), std::string::npos)
            << name;
    }

#ifdef PALAVER_BIN
    // Settings of its own: a profile whose WireEncoding names no encoding.
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() / ("palaver-wire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(config);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(),
                                          "QT_QPA_PLATFORM=offscreen"};
    // The desktop program instead of the relay.
    const auto Palaver = [](const std::vector<std::string> &environment) {
        return CRelayChild{.m_environment = environment,
                           .m_descriptors = 0,
                           .m_linesTo = nullptr,
                           .m_program = PALAVER_BIN};
    };
    for (const std::string name : {"NO-SUCH-ENCODING", "!!!"}) {
        CRelayProcess palaver({"--encoding", name}, Palaver(env));
        EXPECT_EQ(palaver.Wait(20s), 2) << name;
        const std::string err = palaver.Err().All();
        EXPECT_NE(err.find("--encoding: unknown encoding '" + name + "'"), std::string::npos)
            << err;
    }
    const std::filesystem::path profile =
        config / "アプリケーション ウィザードで生成されたローカル アプリケーション" /
        "Palaver.conf";
    std::filesystem::create_directories(profile.parent_path());
    for (const std::string name : {"BOGUS-SETTING", "!!!"}) {
        std::ofstream(profile) << "[General]\nWireEncoding=" << name << "\n";
        CRelayProcess palaver({}, Palaver(env));
        EXPECT_EQ(palaver.Wait(20s), 2) << name;
        const std::string err = palaver.Err().All();
        EXPECT_NE(err.find("WireEncoding setting in " + profile.string() + ": unknown encoding '" +
                           name + "'"),
                  std::string::npos)
            << err;
    }
    std::filesystem::remove_all(config);
#endif
}

} // namespace
