// The client's connection attempts against peers that never answer: a listener whose
// accept queue is full (the system drops further SYNs, so a connect neither succeeds
// nor fails) and a name lookup that hangs. The lookups come from this executable's own
// getaddrinfo, which stands in for the system's for a few names under .test and hands
// every other name on.

#include "chat/client.h"

#include "peer.h"
#include "recording_client.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The names this executable resolves itself.
const char kHangingHost[] = "hang.test";

struct CLookups
{
    std::mutex m_mutex;
    std::condition_variable m_released;
    unsigned m_generation = 0; // a release lets every lookup hanging before it return
    int m_hanging = 0;
    std::map<std::string, std::vector<std::uint16_t>> m_hosts; // name: ports on 127.0.0.1
};

CLookups &Lookups()
{
    static CLookups lookups;
    return lookups;
}

void ReleaseHangingLookups()
{
    std::lock_guard lock(Lookups().m_mutex);
    ++Lookups().m_generation;
    Lookups().m_released.notify_all();
}

int HangingLookups()
{
    std::lock_guard lock(Lookups().m_mutex);
    return Lookups().m_hanging;
}

void DefineHost(const std::string &name, std::vector<std::uint16_t> ports)
{
    std::lock_guard lock(Lookups().m_mutex);
    Lookups().m_hosts[name] = std::move(ports);
}

} // namespace

// The system's getaddrinfo for every other name. kHangingHost waits for a release (at
// most 30 s) and then fails; a defined host gives its loopback addresses in order.
extern "C" int getaddrinfo(const char *node,
                           const char *service,
                           const struct addrinfo *hints,
                           struct addrinfo **result)
{
    using Real = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string name = node ? node : "";
    std::vector<std::uint16_t> ports;
    {
        std::unique_lock lock(Lookups().m_mutex);
        if (name == kHangingHost) {
            const unsigned generation = Lookups().m_generation;
            ++Lookups().m_hanging;
            Lookups().m_released.wait_for(lock, 30s,
                                          [&] { return Lookups().m_generation != generation; });
            --Lookups().m_hanging;
            return EAI_AGAIN;
        }
        const auto found = Lookups().m_hosts.find(name);
        if (found == Lookups().m_hosts.end())
            return real(node, service, hints, result);
        ports = found->second;
    }
    struct addrinfo numeric = hints ? *hints : addrinfo{};
    numeric.ai_family = AF_INET;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *first = nullptr;
    struct addrinfo **tail = &first;
    for (const std::uint16_t port : ports) {
        const int status = real("127.0.0.1", std::to_string(port).c_str(), &numeric, tail);
        if (status != 0) {
            ::freeaddrinfo(first);
            return status;
        }
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    *result = first;
    return 0;
}

namespace {

std::string PortText(std::uint16_t port)
{
    return std::to_string(port);
}

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

class ClientConnectTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ReleaseHangingLookups();
        EXPECT_TRUE(WaitFor([] { return HangingLookups() == 0; }));
    }
};

constexpr auto kTimeout = 200ms;

// What each address of a host does with a connect.
enum class EPeer { Hangs, Listens, Refuses };

struct AddressRow
{
    const char *m_name;
    std::vector<EPeer> m_peers;
    error_code m_error; // empty: connects to the listening address
};

void PrintTo(const AddressRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class ClientAddressTest : public ClientConnectTest, public ::testing::WithParamInterface<AddressRow>
{
};

TEST_P(ClientAddressTest, EachAddressHasTheTimeoutAndOnlyTheLastFailureIsReported)
{
    const AddressRow &row = GetParam();
    CFullListener full;
    ASSERT_TRUE(full.Full()) << "the accept queue did not fill up";
    CListenSocket listener;
    std::vector<std::uint16_t> ports;
    int hanging = 0;
    for (const EPeer peer : row.m_peers) {
        hanging += peer == EPeer::Hangs;
        ports.push_back(peer == EPeer::Hangs     ? full.Port()
                        : peer == EPeer::Listens ? listener.Port()
                                                 : ClosedPort());
    }
    const std::string host = std::string(row.m_name) + ".test";
    DefineHost(host, ports);

    CRecordingClient client;
    client.SetConnectTimeout(kTimeout);
    const auto start = Clock::now();
    client.Connect(host, "1");
    const std::string text = "through";
    ASSERT_TRUE(client.Send(text.data(), text.size()));
    if (row.m_error) {
        ASSERT_TRUE(WaitFor([&] { return !client.Exceptions().empty(); }));
        EXPECT_GE(Clock::now() - start, hanging * kTimeout);
        client.Close();
        EXPECT_EQ(client.Exceptions(), std::vector<error_code>{row.m_error});
        EXPECT_TRUE(client.Errors().empty());
    } else {
        CPeer server = listener.Accept();
        ASSERT_TRUE(server.Valid());
        EXPECT_GE(Clock::now() - start, hanging * kTimeout);
        const auto got = server.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes(text));
        EXPECT_EQ(client.Callbacks(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    ClientAddressTest,
    ::testing::Values(AddressRow{"one_that_hangs", {EPeer::Hangs}, boost::asio::error::timed_out},
                      AddressRow{"hangs_then_listens", {EPeer::Hangs, EPeer::Listens}, {}},
                      AddressRow{"hangs_then_refuses",
                                 {EPeer::Hangs, EPeer::Refuses},
                                 boost::asio::error::connection_refused},
                      AddressRow{"refuses_then_hangs",
                                 {EPeer::Refuses, EPeer::Hangs},
                                 boost::asio::error::timed_out}),
    [](const auto &info) { return std::string(info.param.m_name); });

// The states a connection can be in when its window closes.
enum class EState { Resolving, Connecting, ConnectingJustStarted, Connected, Failed };

struct CloseRow
{
    const char *m_name;
    EState m_state;
};

void PrintTo(const CloseRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class ClientCloseStateTest : public ClientConnectTest,
                             public ::testing::WithParamInterface<CloseRow>
{
};

TEST_P(ClientCloseStateTest, CloseAndDestructionReturnAtOnceAndEndWithOneReport)
{
    const EState state = GetParam().m_state;
    CFullListener full;
    ASSERT_TRUE(full.Full()) << "the accept queue did not fill up";
    CListenSocket listener;
    auto client = std::make_unique<CRecordingClient>();
    CPeer server;
    switch (state) {
    case EState::Resolving:
        client->Connect(kHangingHost, "1");
        ASSERT_TRUE(WaitFor([] { return HangingLookups() == 1; }));
        std::this_thread::sleep_for(CChat::CClient::kCloseGrace + 50ms);
        break;
    case EState::Connecting:
    case EState::ConnectingJustStarted:
        client->Connect("127.0.0.1", PortText(full.Port())); // the default timeout, 15 s
        if (state == EState::Connecting)
            std::this_thread::sleep_for(CChat::CClient::kCloseGrace + 50ms);
        break;
    case EState::Connected:
        client->Connect("127.0.0.1", PortText(listener.Port()));
        server = listener.Accept();
        ASSERT_TRUE(server.Valid());
        break;
    case EState::Failed:
        client->Connect("127.0.0.1", PortText(ClosedPort()));
        ASSERT_TRUE(WaitFor([&] { return client->Callbacks() == 1; }));
        break;
    }
    const auto start = Clock::now();
    client->Close();
    const auto closed = Clock::now() - start;
    const auto errors = client->Errors();
    const auto exceptions = client->Exceptions();
    const std::size_t callbacks = client->Callbacks();
    const auto destroyStart = Clock::now();
    client.reset();
    const auto destroyed = Clock::now() - destroyStart;
    std::printf("[ measured ] Close while %s: %.2f ms, destruction %.2f ms\n", GetParam().m_name,
                Milliseconds(closed), Milliseconds(destroyed));
    EXPECT_LT(closed + destroyed, 1s);
    EXPECT_EQ(callbacks, 1u);
    switch (state) {
    case EState::Resolving:
    case EState::Connecting:
    case EState::ConnectingJustStarted:
        EXPECT_EQ(exceptions, std::vector<error_code>{boost::asio::error::operation_aborted});
        break;
    case EState::Connected:
        EXPECT_EQ(errors, std::vector<error_code>{boost::asio::error::operation_aborted});
        EXPECT_EQ(server.WaitEnd(), CPeer::End::Eof);
        break;
    case EState::Failed:
        EXPECT_EQ(exceptions, std::vector<error_code>{boost::asio::error::connection_refused});
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         ClientCloseStateTest,
                         ::testing::Values(CloseRow{"resolving", EState::Resolving},
                                           CloseRow{"connecting", EState::Connecting},
                                           CloseRow{"connecting_just_started",
                                                    EState::ConnectingJustStarted},
                                           CloseRow{"connected", EState::Connected},
                                           CloseRow{"failed", EState::Failed}),
                         [](const auto &info) { return std::string(info.param.m_name); });

// A lookup abandoned by Close that ends later reaches neither the client nor its next
// connection.
TEST_F(ClientConnectTest, AnAbandonedLookupNeverReachesTheNextConnection)
{
    CListenSocket listener;
    CRecordingClient client;
    client.Connect(kHangingHost, "1");
    ASSERT_TRUE(WaitFor([] { return HangingLookups() == 1; }));
    client.Close();
    ASSERT_EQ(client.Exceptions(), std::vector<error_code>{boost::asio::error::operation_aborted});

    client.Connect("127.0.0.1", PortText(listener.Port()));
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    ReleaseHangingLookups();
    ASSERT_TRUE(WaitFor([] { return HangingLookups() == 0; }));
    ASSERT_TRUE(server.Send(Frame("after")));
    ASSERT_TRUE(WaitFor([&] { return client.Payloads().size() == 1; }));
    const std::string text = "still here";
    ASSERT_TRUE(client.Send(text.data(), text.size()));
    const auto got = server.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes(text));
    EXPECT_EQ(client.Exceptions().size(), 1u);
    EXPECT_TRUE(client.Errors().empty());
}

} // namespace
