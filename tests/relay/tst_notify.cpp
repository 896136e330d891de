// palaver-relay under a service manager: READY=1 and STATUS= on the socket NOTIFY_SOCKET names.

#include "notify_socket.h"
#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace PalaverTest;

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
