// The wire encoding: payloads in an encoding other than the locale's, in the library
// functions, through the real palaver-relay with raw loopback peers, and at the
// start of palaver.

#include "docs/chatlines.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// A child process with its stdout and stderr read through pipes, killed if still
// running at the end.
class CChild
{
public:
    CChild(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (std::string &e : env)
                ::putenv(e.data());
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    CChild(const CChild &) = delete;
    CChild &operator=(const CChild &) = delete;

    ~CChild()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }

    // The next stdout (or stderr) line, without its '\n'; nothing by the deadline.
    std::optional<std::string> OutLine(Clock::duration timeout = 10s)
    {
        return Line(m_out, m_outText, timeout);
    }
    std::optional<std::string> ErrLine(Clock::duration timeout = 10s)
    {
        return Line(m_err, m_errText, timeout);
    }

    void Signal(int signal) { ::kill(m_pid, signal); }

    // The exit status (128 + signal when killed); nothing if it does not end in time.
    std::optional<int> Wait(Clock::duration timeout = 20s)
    {
        const auto deadline = Clock::now() + timeout;
        while (!m_status && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(5ms);
        }
        return m_status;
    }

    // All of stderr until the child closes it.
    std::string ErrText()
    {
        while (ErrLine(5s)) {
        }
        return m_errText + m_errSeen;
    }

private:
    std::optional<std::string> Line(int &fd, std::string &text, Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto end = text.find('\n'); end != std::string::npos) {
                std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                if (&text == &m_errText)
                    m_errSeen += line + '\n';
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (fd < 0 || left.count() <= 0)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            text.append(chunk, std::size_t(got));
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
    std::string m_errSeen;
    std::optional<int> m_status;
};

// A raw chat peer on loopback: frames in and out, every read bounded in time.
class CPeer
{
public:
    explicit CPeer(unsigned port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    CPeer(const CPeer &) = delete;
    CPeer &operator=(const CPeer &) = delete;
    ~CPeer() { ::close(m_fd); }

    bool Connected() const { return m_connected; }

    bool Send(const std::string &payload)
    {
        const std::uint32_t size = std::uint32_t(payload.size());
        std::string frame;
        for (int i = 0; i < 4; ++i)
            frame.push_back(char((size >> (8 * i)) & 0xff));
        frame += payload;
        return ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }

    std::optional<std::string> Receive(Clock::duration timeout = 10s)
    {
        const auto deadline = Clock::now() + timeout;
        std::string header;
        if (!Read(header, 4, deadline))
            return std::nullopt;
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i)
            size = (size << 8) | std::uint8_t(header[std::size_t(i)]);
        std::string payload;
        if (!Read(payload, size, deadline))
            return std::nullopt;
        return payload;
    }

private:
    bool Read(std::string &into, std::size_t size, Clock::time_point deadline)
    {
        while (into.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = ::recv(m_fd, chunk, std::min(sizeof chunk, size - into.size()), 0);
            if (got <= 0)
                return false;
            into.append(chunk, std::size_t(got));
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

// The port a relay says it listens on, read from its stderr; 0 if it never says.
unsigned ListeningPort(CChild &relay)
{
    const std::regex listening("palaver-relay: listening on 0\\.0\\.0\\.0:([0-9]+)");
    while (const auto line = relay.ErrLine()) {
        std::smatch match;
        if (std::regex_match(*line, match, listening))
            return unsigned(std::stoul(match[1]));
    }
    return 0;
}

// The relay decodes for its lines only: a CP932 peer and a UTF-8 peer each get the
// other's bytes unchanged, and a relay told CP932 prints the CP932 peer's text.
TEST(WireEncodingRelay, Cp932AndUtf8PeersThroughOneRelay)
{
    CChild relay({PALAVER_RELAY, "--port", "0", "--encoding", "CP932"});
    const unsigned port = ListeningPort(relay);
    ASSERT_NE(port, 0u) << "the relay did not say its port";

    CPeer cp932(port);
    ASSERT_TRUE(cp932.Connected());
    EXPECT_EQ(relay.OutLine(), "127.0.0.1      >Accept");
    CPeer utf8(port);
    ASSERT_TRUE(utf8.Connected());
    EXPECT_EQ(relay.OutLine(), "127.0.0.1      >Accept");

    ASSERT_TRUE(cp932.Send(kHiraganaCp932));
    // The relay's stdout is in the locale's encoding (C.UTF-8 in the tests).
    EXPECT_EQ(relay.OutLine(), "127.0.0.1      >" + kHiraganaUtf8);
    for (CPeer *peer : {&cp932, &utf8})
        EXPECT_EQ(peer->Receive(), kHiraganaCp932);

    ASSERT_TRUE(utf8.Send(kHiraganaUtf8));
    const auto garbled = relay.OutLine();
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->rfind("127.0.0.1      >", 0), 0u);
    EXPECT_NE(*garbled, "127.0.0.1      >" + kHiraganaUtf8);
    for (CPeer *peer : {&cp932, &utf8})
        EXPECT_EQ(peer->Receive(), kHiraganaUtf8);

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
}

// Under the C locale with no encoding named, the relay decodes and prints UTF-8 and says
// so once on stderr; named, the encoding is used as it is, without the note.
TEST(WireEncodingRelay, AsciiLocaleUsesUtf8AndSaysSoOnce)
{
    CChild relay({PALAVER_RELAY, "--port", "0"}, {"LC_ALL=C"});
    const unsigned port = ListeningPort(relay);
    ASSERT_NE(port, 0u) << "the relay did not say its port";

    CPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(relay.OutLine(), "127.0.0.1      >Accept");
    ASSERT_TRUE(peer.Send(kHiraganaUtf8));
    EXPECT_EQ(relay.OutLine(), "127.0.0.1      >" + kHiraganaUtf8);
    EXPECT_EQ(peer.Receive(), kHiraganaUtf8);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
    // Every stderr line, those read above included.
    const std::string err = relay.ErrText();
    int notes = 0;
    for (std::size_t at = err.find("plain ASCII"); at != std::string::npos;
         at = err.find("plain ASCII", at + 1))
        ++notes;
    EXPECT_EQ(notes, 1) << err;

    CChild named({PALAVER_RELAY, "--port", "0", "--encoding", "CP932"}, {"LC_ALL=C"});
    ASSERT_TRUE(named.ErrLine());
    named.Signal(SIGTERM);
    EXPECT_EQ(named.Wait(), 0);
    EXPECT_EQ(named.ErrText().find("plain ASCII"), std::string::npos);
}

// "!!!" and "UTF-8!" are names iconv_open would take (as the locale's encoding, as UTF-8).
TEST(WireEncodingStart, AnUnknownNameEndsTheProgramsWithStatusTwo)
{
    for (const std::string name : {"NO-SUCH-ENCODING", "!!!", "UTF-8!"}) {
        CChild relay({PALAVER_RELAY, "--port", "0", "--encoding", name});
        EXPECT_EQ(relay.Wait(), 2) << name;
        EXPECT_NE(relay.ErrText().find("unknown encoding '" + name + "'"), std::string::npos)
            << name;
    }

#ifdef PALAVER_BIN
    // Settings of its own: a profile whose WireEncoding names no encoding.
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() / ("palaver-wire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(config);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(),
                                          "QT_QPA_PLATFORM=offscreen"};
    for (const std::string name : {"NO-SUCH-ENCODING", "!!!"}) {
        CChild palaver({PALAVER_BIN, "--encoding", name}, env);
        EXPECT_EQ(palaver.Wait(), 2) << name;
        const std::string err = palaver.ErrText();
        EXPECT_NE(err.find("--encoding: unknown encoding '" + name + "'"), std::string::npos)
            << err;
    }
    const std::filesystem::path profile =
        config / "アプリケーション ウィザードで生成されたローカル アプリケーション" /
        "Palaver.conf";
    std::filesystem::create_directories(profile.parent_path());
    for (const std::string name : {"BOGUS-SETTING", "!!!"}) {
        std::ofstream(profile) << "[General]\nWireEncoding=" << name << "\n";
        CChild palaver({PALAVER_BIN}, env);
        EXPECT_EQ(palaver.Wait(), 2) << name;
        const std::string err = palaver.ErrText();
        EXPECT_NE(err.find("WireEncoding setting in " + profile.string() + ": unknown encoding '" +
                           name + "'"),
                  std::string::npos)
            << err;
    }
    std::filesystem::remove_all(config);
#endif
}

} // namespace
