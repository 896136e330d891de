// palaver-relay under a service manager: READY=1 and STATUS= on the socket NOTIFY_SOCKET names.

#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace PalaverTest;

// A datagram socket in a directory of its own, standing in for the service manager.
class CNotifySocket
{
public:
    CNotifySocket()
    {
        char dir[] = "/tmp/palaver-notify-XXXXXX";
        if (!::mkdtemp(dir))
            return;
        m_dir = dir;
        m_path = m_dir + "/notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (m_fd >= 0 &&
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    CNotifySocket(const CNotifySocket &) = delete;
    CNotifySocket &operator=(const CNotifySocket &) = delete;
    ~CNotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }

    bool Valid() const { return m_fd >= 0; }
    std::string Variable() const { return "NOTIFY_SOCKET=" + m_path; }

    // Datagrams until one contains wanted; that one, or nothing in time.
    std::optional<std::string> Until(const std::string &wanted,
                                     std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return std::nullopt;
            char datagram[4096];
            const ssize_t got = ::recv(m_fd, datagram, sizeof datagram, 0);
            if (got <= 0)
                continue;
            std::string text(datagram, std::size_t(got));
            m_all += text + '\n';
            if (text.find(wanted) != std::string::npos)
                return text;
        }
    }

    const std::string &All() const { return m_all; }

private:
    std::string m_dir;
    std::string m_path;
    std::string m_all;
    int m_fd = -1;
};

TEST(RelayNotify, ReadyOnceListeningEverywhereThenStatusWithTheClients)
{
    CNotifySocket manager;
    ASSERT_TRUE(manager.Valid());
    CRelayProcess relay({"--listen", "127.0.0.1", "--listen", "127.0.0.2", "--port", "0"},
                        {.m_environment = {manager.Variable()}});
    const auto ready = manager.Until("READY=1");
    ASSERT_TRUE(ready) << manager.All();
    EXPECT_NE(ready->find("STATUS=0 clients connected"), std::string::npos) << *ready;
    // Ready means every address listens: both lines were written before.
    const std::uint16_t first = relay.WaitListening("127.0.0.1");
    const std::uint16_t second = relay.WaitListening("127.0.0.2");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);

    CPeer a = CPeer::Connect(first, "127.0.0.1");
    ASSERT_TRUE(a.Valid());
    EXPECT_TRUE(manager.Until("STATUS=1 client connected")) << manager.All();
    CPeer b = CPeer::Connect(second, "127.0.0.2");
    ASSERT_TRUE(b.Valid());
    EXPECT_TRUE(manager.Until("STATUS=2 clients connected")) << manager.All();
    a.Close();
    b.Close();
    EXPECT_TRUE(manager.Until("STATUS=0 clients connected")) << manager.All();
    EXPECT_EQ(relay.Stop(), 0);
    EXPECT_TRUE(manager.Until("STOPPING=1")) << manager.All();
    // READY=1 is said once.
    EXPECT_EQ(manager.All().find("READY=1"), manager.All().rfind("READY=1"));
}

TEST(RelayNotify, StatusNamesTheClusterState)
{
    if (!CRedisServer::Available())
        GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
    CRedisServer redis;
    ASSERT_NE(redis.Port(), 0) << redis.Failure();
    redis.Stop();
    CNotifySocket manager;
    ASSERT_TRUE(manager.Valid());
    CRelayProcess relay({"--listen", "127.0.0.1", "--port", "0", "--cluster", redis.Url("room")},
                        {.m_environment = {manager.Variable()}});
    EXPECT_TRUE(manager.Until("STATUS=0 clients connected, cluster down")) << manager.All();
    ASSERT_TRUE(redis.Start()) << redis.Failure();
    EXPECT_TRUE(manager.Until("STATUS=0 clients connected, cluster up", 15s)) << manager.All();
    EXPECT_EQ(relay.Stop(), 0);
}

TEST(RelayNotify, NoReadinessWhenAnAddressCannotBeOpened)
{
    CNotifySocket manager;
    ASSERT_TRUE(manager.Valid());
    CListenSocket taken("127.0.0.1");
    ASSERT_TRUE(taken.Valid());
    CRelayProcess relay(
        {"--listen", "127.0.0.2", "--listen", "127.0.0.1", "--port", std::to_string(taken.Port())},
        {.m_environment = {manager.Variable()}});
    EXPECT_EQ(relay.Wait(), 1);
    EXPECT_FALSE(manager.Until("READY=1", 300ms)) << manager.All();
}

} // namespace
