// palaver-relay end to end: the real binary, raw loopback clients, signals.

#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;

std::string Text(const boost::system::error_code &error)
{
    return error.message();
}

const std::string kAccept = "127.0.0.1      >Accept";

// a sends "sync" frames until b has received one; false if none arrives in time.
bool WaitForFrame(CPeer &a, CPeer &b)
{
    for (int round = 0; round < 100; ++round) {
        if (!a.Send(Frame("sync")))
            return false;
        if (!b.Quiet(20ms)) {
            const auto got = b.ReadFrame();
            return got && *got == ToBytes("sync");
        }
    }
    return false;
}

TEST(RelayTest, ChatsThroughTheRelayAndStopsCleanlyOnSigterm)
{
    CRelayProcess relay({"--port", "0"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    ASSERT_TRUE(relay.Out().Until(kAccept));
    CPeer b = CPeer::Connect(port);
    ASSERT_TRUE(relay.Out().Until(kAccept));

    struct Row
    {
        Bytes m_payload;
        std::string m_line;
    };
    const Row rows[] = {
        {ToBytes("abc"), "127.0.0.1      >abc"},
        {{}, "127.0.0.1      >"},
        {Bytes{'x', 0, 'y'}, "127.0.0.1      >x"},
        {ToBytes("\xe3\x81\x82"), "127.0.0.1      >\xe3\x81\x82"},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(a.Send(Frame(row.m_payload)));
        EXPECT_EQ(relay.Out().Next(), row.m_line);
        for (CPeer *peer : {&a, &b}) {
            const auto got = peer->ReadFrame();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, row.m_payload);
        }
    }
    b.Close();
    EXPECT_EQ(relay.Out().Next(), Text(boost::asio::error::eof));

    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
    EXPECT_EQ(a.WaitEnd(), CPeer::End::Eof);
    // The closing of the connections is not shown, as in a window being closed.
    EXPECT_EQ(relay.Out().Rest(), "");
}

TEST(RelayTest, RelaysWithItsLinesGoingToDevNull)
{
    CRelayProcess relay({"--port", "0"},
                        {.m_environment = {}, .m_descriptors = 0, .m_linesTo = "/dev/null"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    CPeer b = CPeer::Connect(port);
    // b may join after a's first frames: a sends until b has one, then both see the rest.
    ASSERT_TRUE(WaitForFrame(a, b));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(a.Send(Frame(std::to_string(i))));
    for (CPeer *peer : {&a, &b}) {
        std::vector<Bytes> got;
        while (got.size() < 100) {
            const auto frame = peer->ReadFrame();
            ASSERT_TRUE(frame);
            if (*frame != ToBytes("sync"))
                got.push_back(*frame);
        }
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(got[std::size_t(i)], ToBytes(std::to_string(i)));
    }
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
}

TEST(RelayTest, APortInUseFailsAtOnceWithTheSystemsError)
{
    CListenSocket occupier("0.0.0.0");
    ASSERT_TRUE(occupier.Valid());
    CRelayProcess relay({"--port", std::to_string(occupier.Port())});
    EXPECT_EQ(relay.Wait(), 1);
    EXPECT_NE(relay.Err().Rest().find(Text(boost::asio::error::address_in_use)), std::string::npos);
    EXPECT_EQ(relay.Out().Rest(), "");
}

TEST(RelayTest, ArgumentsAreCheckedAndAnswered)
{
    struct Row
    {
        std::vector<std::string> m_args;
        int m_status;
        std::string m_out; // the start of stdout
    };
    const Row rows[] = {
        {{"--version"}, 0, "palaver-relay 1.0.0.1\n"},
        {{"--help"}, 0, "Usage: palaver-relay"},
        {{"--port", "x"}, 2, ""},
        {{"--port", "65536"}, 2, ""},
        {{"--port", "-1"}, 2, ""},
        {{"--port"}, 2, ""},
        {{"--bogus"}, 2, ""},
        {{"extra"}, 2, ""},
        {{"--max-frame", "0"}, 2, ""},
        {{"--max-queue=1k"}, 2, ""},
    };
    for (const auto &row : rows) {
        CRelayProcess relay(row.m_args);
        EXPECT_EQ(relay.Wait(), row.m_status) << row.m_args.front();
        const std::string out = relay.Out().Rest();
        const std::string err = relay.Err().Rest();
        EXPECT_EQ(out.substr(0, row.m_out.size()), row.m_out) << row.m_args.front();
        EXPECT_EQ(err.empty(), row.m_status == 0) << row.m_args.front() << ": " << err;
    }
}

TEST(RelayTest, SigtermWithManyClientsConnectedStopsCleanly)
{
    CRelayProcess relay({"--port=0"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    std::vector<CPeer> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(clients.back().Valid());
    }
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(relay.Out().Until(kAccept)) << i;
    // Every client is in a session and the relay is busy relaying when the signal comes.
    for (int i = 0; i < 300; i += 10)
        ASSERT_TRUE(clients[std::size_t(i)].Send(Frame("busy")));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
    for (auto &client : clients)
        EXPECT_NE(client.WaitEnd(), CPeer::End::Open);
}

TEST(RelayTest, BoundsFromTheCommandLineCutOffOnlyTheOffenders)
{
    CRelayProcess relay({"--port", "0", "--max-frame", "65536", "--max-queue", "1048576"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer reader = CPeer::Connect(port);
    CPeer stalled = CPeer::Connect(port);
    stalled.ShrinkReceiveBuffer();
    CPeer hostile = CPeer::Connect(port);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(relay.Out().Until(kAccept));

    ASSERT_TRUE(hostile.Send(Bytes{1, 0, 1, 0, 'x'})); // announces 65537 bytes
    EXPECT_EQ(relay.Out().Next(), Text(boost::asio::error::message_size));
    EXPECT_NE(hostile.WaitEnd(), CPeer::End::Open);

    const Bytes payload(64 * 1024, 'p');
    bool cutOff = false;
    for (int i = 0; i < 200; ++i) {
        Bytes numbered = payload;
        numbered[0] = char(i);
        ASSERT_TRUE(reader.Send(Frame(numbered)));
        // Each message is first a long line on stdout, which must not fill the pipe;
        // the lines of the cut-off may come before it.
        for (;;) {
            const auto line = relay.Out().Next();
            ASSERT_TRUE(line) << "frame " << i;
            if (line->rfind("127.0.0.1      >", 0) == 0)
                break;
            cutOff = cutOff || *line == Text(boost::asio::error::no_buffer_space);
        }
        const auto got = reader.ReadFrame();
        ASSERT_TRUE(got) << "frame " << i;
        ASSERT_EQ(*got, numbered);
    }
    EXPECT_TRUE(cutOff || relay.Out().Until(Text(boost::asio::error::no_buffer_space)));
    EXPECT_EQ(stalled.WaitEnd(), CPeer::End::Reset);
    relay.Signal(SIGINT);
    EXPECT_EQ(relay.Wait(), 0);
}

TEST(RelayTest, AcceptsAgainAfterRunningOutOfDescriptors)
{
    CRelayProcess relay({"--port", "0"},
                        {.m_environment = {}, .m_descriptors = 48, .m_linesTo = nullptr});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    // More clients than descriptors: the kernel completes their connections, the relay
    // cannot accept them all.
    std::vector<CPeer> crowd;
    for (int i = 0; i < 80; ++i)
        crowd.push_back(CPeer::Connect(port));
    ASSERT_TRUE(relay.Out().Until(
        Text(boost::system::errc::make_error_code(boost::system::errc::too_many_files_open))));
    crowd.clear();

    // Once descriptors are free again, a new client gets in and is served.
    CPeer client = CPeer::Connect(port);
    ASSERT_TRUE(client.Valid());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<Bytes> got;
    ASSERT_TRUE(client.Send(Frame("after")));
    while (!got && std::chrono::steady_clock::now() < deadline)
        got = client.ReadFrame(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("after"));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
}

// The states a stop signal may find the relay in.
enum class RelayState {
    Idle,             // one client, nothing sent
    Busy,             // a client sending as fast as it can, stdout read
    BusyToFile,       // the same with stdout a file
    StdoutFull,       // stdout a pipe nobody reads, print room full: the sender is held back
    ManyClients,      // 200 clients
    OutOfDescriptors, // accepting fails and is retried
};

std::string StateName(RelayState state)
{
    switch (state) {
    case RelayState::Idle:
        return "Idle";
    case RelayState::Busy:
        return "Busy";
    case RelayState::BusyToFile:
        return "BusyToFile";
    case RelayState::StdoutFull:
        return "StdoutFull";
    case RelayState::ManyClients:
        return "ManyClients";
    case RelayState::OutOfDescriptors:
        return "OutOfDescriptors";
    }
    return "?";
}

void PrintTo(RelayState state, std::ostream *os)
{
    *os << StateName(state);
}

// Sends 4 KiB frames as fast as the relay takes them and reads back what it relays, until the
// relay has gone or Stop.
class CFlooder
{
public:
    explicit CFlooder(std::uint16_t port)
        : m_peer(CPeer::Connect(port))
        , m_thread([this] { Run(); })
    {
    }
    ~CFlooder()
    {
        m_stop = true;
        m_thread.join();
    }

    std::size_t Received() const { return m_received; }

private:
    void Run()
    {
        const Bytes frame = Frame(Bytes(4096, 'f'));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char scratch[65536];
        while (!m_stop && std::chrono::steady_clock::now() < deadline && m_peer.Send(frame)) {
            ssize_t got = 0;
            while ((got = ::recv(m_peer.Fd(), scratch, sizeof scratch, MSG_DONTWAIT)) > 0)
                m_received += std::size_t(got);
            if (got == 0)
                break;
        }
    }

    CPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_received{0};
    std::thread m_thread;
};

// The number in "palaver-relay: N unprinted lines dropped"; nothing if no such line.
std::optional<std::size_t> DroppedLines(const std::string &err)
{
    const std::regex dropped("palaver-relay: ([0-9]+) unprinted lines? dropped");
    std::smatch match;
    if (!std::regex_search(err, match, dropped))
        return std::nullopt;
    return std::size_t(std::stoul(match[1]));
}

// A sender whose lines fill the printer's backlog (stdout is a pipe nobody reads) is read no
// more; a peer that joins then is still read, relayed to and printed for at once.
TEST(RelayTest, ASenderThatFillsThePrintBacklogHoldsBackOnlyItself)
{
    CRelayProcess relay({"--port", "0"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer flood = CPeer::Connect(port);
    const Bytes frame = Frame(Bytes(256 * 1024, 'x'));
    std::size_t relayed = 0;
    for (;; ++relayed) {
        ASSERT_LT(relayed, 200u) << "the sender was never held back";
        ASSERT_TRUE(flood.Send(frame));
        if (!flood.ReadFrame(1500ms))
            break;
    }

    CPeer quiet = CPeer::Connect(port);
    ASSERT_TRUE(quiet.Valid());
    for (int i = 0; i < 5; ++i) {
        const Bytes mine = ToBytes("q" + std::to_string(i));
        ASSERT_TRUE(quiet.Send(Frame(mine)));
        const auto got = quiet.ReadFrame(2s);
        ASSERT_TRUE(got) << "q" << i << " was not relayed";
        EXPECT_EQ(*got, mine);
    }
    // The held back sender gets the others' frames, but its own are not read on.
    while (const auto got = flood.ReadFrame(200ms))
        ASSERT_LT(got->size(), frame.size()) << "the held back sender was read on";
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(3s), 0);
}

// A hang-up changes nothing: every client stays connected and is relayed to.
TEST(RelayTest, AHangUpIsIgnored)
{
    CRelayProcess relay({"--port", "0"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    CPeer b = CPeer::Connect(port);
    relay.Signal(SIGHUP);
    ASSERT_TRUE(a.Send(Frame("after the hang-up")));
    const auto got = b.ReadFrame(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("after the hang-up"));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(3s), 0);
}

// Clients on several threads, all of them flooding while stdout is read: a stop signal ends
// the relay as with one thread.
TEST(RelayTest, SigtermUnderLoadOnSeveralThreadsStopsCleanly)
{
    CRelayProcess relay({"--port", "0", "--threads", "4"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    std::string drained;
    std::thread reader([&] { drained = relay.Out().Rest(); });
    std::vector<std::unique_ptr<CFlooder>> flooders;
    for (int i = 0; i < 4; ++i)
        flooders.push_back(std::make_unique<CFlooder>(port));
    const bool busy = WaitFor(
        [&] {
            return std::all_of(flooders.begin(), flooders.end(),
                               [](const auto &f) { return f->Received() >= 1024 * 1024; });
        },
        20s);
    relay.Signal(SIGTERM);
    const auto status = relay.Wait(3s);
    flooders.clear();
    reader.join();
    EXPECT_TRUE(busy) << "the flooders were not all relayed to";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(drained.empty());
}

class RelayStopTest : public ::testing::TestWithParam<std::tuple<int, RelayState>>
{
};

// Each stop signal ends the relay with status 0 whatever it is doing, within a bound: stdout
// that nobody reads included, where the sender is held back and the printer is blocked in
// its write. Lines stdout has not taken are dropped, and their number is said.
TEST_P(RelayStopTest, EndsTheRelayCleanly)
{
    const auto [signal, state] = GetParam();
    const std::string file = ::testing::TempDir() + "relay-lines-" + std::to_string(::getpid());
    const bool toFile = state == RelayState::BusyToFile;
    CRelayProcess relay({"--port", "0"},
                        {.m_environment = {},
                         .m_descriptors = state == RelayState::OutOfDescriptors ? 48u : 0u,
                         .m_linesTo = toFile ? file.c_str() : nullptr});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);

    std::vector<CPeer> clients;
    std::unique_ptr<CFlooder> flooder;
    std::thread reader; // drains stdout while the relay is busy
    std::string drained;
    std::size_t relayed = 0; // StdoutFull: frames relayed before the I/O thread waited
    constexpr std::size_t kFrame = 256 * 1024;
    switch (state) {
    case RelayState::Idle:
        clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(relay.Out().Until(kAccept));
        break;
    case RelayState::Busy:
    case RelayState::BusyToFile:
        if (!toFile)
            reader = std::thread([&] { drained = relay.Out().Rest(); });
        flooder = std::make_unique<CFlooder>(port);
        ASSERT_TRUE(WaitFor([&] { return flooder->Received() >= 4 * 1024 * 1024; }, 20s));
        break;
    case RelayState::StdoutFull: {
        // Each frame is a line of its size on stdout, which nobody reads: the pipe takes
        // 64 KiB of it, then 16 MiB of lines wait (each holds its payload and its text), then
        // the relay reads nothing more from the sender.
        clients.push_back(CPeer::Connect(port));
        const Bytes frame = Frame(Bytes(kFrame, 'x'));
        for (;;) {
            ASSERT_LT(relayed, 200u) << "the relay never waited for print room";
            ASSERT_TRUE(clients[0].Send(frame));
            if (!clients[0].ReadFrame(1500ms))
                break;
            ++relayed;
        }
        ASSERT_GE(relayed, 16u * 1024 * 1024 / (2 * kFrame));
        break;
    }
    case RelayState::ManyClients:
        for (int i = 0; i < 200; ++i) {
            clients.push_back(CPeer::Connect(port));
            ASSERT_TRUE(clients.back().Valid());
        }
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(relay.Out().Until(kAccept)) << i;
        for (int i = 0; i < 200; i += 20)
            ASSERT_TRUE(clients[std::size_t(i)].Send(Frame("busy")));
        // Printed before the signal: a frame the relay reads only once it is stopping has
        // its line dropped, and counted, by design.
        for (int i = 0; i < 200; i += 20)
            ASSERT_TRUE(relay.Out().Until("127.0.0.1      >busy")) << i;
        break;
    case RelayState::OutOfDescriptors:
        for (int i = 0; i < 80; ++i)
            clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(relay.Out().Until(
            Text(boost::system::errc::make_error_code(boost::system::errc::too_many_files_open))));
        break;
    }

    relay.Signal(signal);
    EXPECT_EQ(relay.Wait(3s), 0);
    flooder.reset();
    if (reader.joinable())
        reader.join();
    const auto dropped = DroppedLines(relay.Err().Rest());
    switch (state) {
    case RelayState::StdoutFull: {
        // Every line is either whole on stdout or counted: the accept and each relayed frame's.
        ASSERT_TRUE(dropped);
        EXPECT_GE(*dropped, 16u * 1024 * 1024 / (2 * kFrame));
        const std::string out = relay.Out().Rest();
        EXPECT_EQ(std::size_t(std::count(out.begin(), out.end(), '\n')) + *dropped, 1 + relayed);
        break;
    }
    case RelayState::BusyToFile: {
        // A file takes the lines at once; stdout holds whole lines only.
        std::ifstream in(file, std::ios::binary);
        const std::string lines{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), '\n');
        std::remove(file.c_str());
        break;
    }
    case RelayState::Busy:
        EXPECT_FALSE(drained.empty());
        break;
    default:
        EXPECT_FALSE(dropped) << "nothing was waiting to be printed";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(SignalsAndStates,
                         RelayStopTest,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT),
                                            ::testing::Values(RelayState::Idle,
                                                              RelayState::Busy,
                                                              RelayState::BusyToFile,
                                                              RelayState::StdoutFull,
                                                              RelayState::ManyClients,
                                                              RelayState::OutOfDescriptors)),
                         [](const auto &info) {
                             const int signal = std::get<0>(info.param);
                             return std::string(signal == SIGTERM  ? "Sigterm"
                                                : signal == SIGINT ? "Sigint"
                                                                   : "Sighup") +
                                    "_" + StateName(std::get<1>(info.param));
                         });

} // namespace
