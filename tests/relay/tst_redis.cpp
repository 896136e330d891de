// palaver-relay --cluster against a Redis that misbehaves: a fake one on loopback
// (fake_redis.h) answers what each test scripts. Whatever it sends, the relay at worst cuts
// its link to Redis and connects again; its clients go on relaying among themselves; what it
// reads from Redis never grows past its bound; and a stop signal still ends it at once.

#include "fake_redis.h"
#include "http_get.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

const std::regex kListening("palaver-relay: (monitor )?listening on 127\\.0\\.0\\.1:([0-9]+)");
const std::regex kUp("palaver-relay: cluster up on redis://127\\.0\\.0\\.1:[0-9]+/room");
const std::regex
    kUpAgain("palaver-relay: cluster (back )?up on redis://127\\.0\\.0\\.1:[0-9]+/room");
const std::regex kBack("palaver-relay: cluster back up on redis://127\\.0\\.0\\.1:[0-9]+/room");
const std::regex kDown("palaver-relay: cluster down on redis://127\\.0\\.0\\.1:[0-9]+/room: .+");
const std::regex kAcceptEvent("#[0-9]+ 127\\.0\\.0\\.1:[0-9]+ *>Accept");

std::string Repeat(const std::string &text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

std::string FrameText(const std::string &payload)
{
    const Bytes frame = Frame(payload);
    return std::string(frame.begin(), frame.end());
}

// A relay on the fake's channel, its stderr read in order: the cluster's thread may speak
// before the I/O thread says where it listens, so every line is kept and looked through.
class CRelayOnFake
{
public:
    /// monitor: with --monitor on a port of its own; extra: more options.
    explicit CRelayOnFake(const CFakeRedis &fake,
                          bool monitor = false,
                          const std::vector<std::string> &extra = {})
        : m_process(Arguments(fake, monitor, extra))
    {
        std::smatch match;
        while ((!m_port || (monitor && !m_monitor)) && Next(kListening, 10s, &match))
            (match[1].matched ? m_monitor : m_port) = std::uint16_t(std::stoi(match[2]));
        m_next = 0;
    }

    /// The next line of stderr that matches pattern, after the last one found.
    bool Next(const std::regex &pattern,
              std::chrono::milliseconds timeout = 15s,
              std::smatch *match = nullptr)
    {
        std::smatch ignored;
        std::smatch &found = match ? *match : ignored;
        while (m_next < m_lines.size())
            if (std::regex_match(m_lines[m_next++], found, pattern))
                return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line =
                m_process.Err().Next(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()));
            if (!line)
                return false;
            m_lines.push_back(*line);
            m_next = m_lines.size();
            if (std::regex_match(m_lines.back(), found, pattern))
                return true;
        }
        return false;
    }

    /// A client, once the relay has accepted it.
    CPeer Join()
    {
        CPeer peer = CPeer::Connect(m_port);
        EXPECT_TRUE(m_process.Out().Until(kAcceptEvent));
        return peer;
    }

    /// SIGTERM; then how many stderr lines of the whole run match pattern.
    long StopAndCount(const std::regex &pattern, std::optional<int> *status = nullptr)
    {
        const auto ended = m_process.Stop();
        if (status)
            *status = ended;
        std::string rest = m_process.Err().Rest();
        for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
            m_lines.push_back(rest.substr(0, end));
        return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string &line) {
            return std::regex_match(line, pattern);
        });
    }

    CRelayProcess &Process() { return m_process; }
    std::uint16_t Port() const { return m_port; }
    std::uint16_t Monitor() const { return m_monitor; }

private:
    static std::vector<std::string>
    Arguments(const CFakeRedis &fake, bool monitor, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"--port", "0",      "--listen",  "127.0.0.1",
                                      "--log",  "events", "--cluster", fake.Url("room")};
        if (monitor)
            args.insert(args.end(), {"--monitor", "127.0.0.1:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    CRelayProcess m_process;
    std::uint16_t m_port = 0;
    std::uint16_t m_monitor = 0;
    std::vector<std::string> m_lines;
    std::size_t m_next = 0;
};

// from sends text; each of to reads it, after at most a few other frames (ones that were in
// flight when the link was cut may or may not come).
bool Relayed(CPeer &from, const std::string &text, std::initializer_list<CPeer *> to)
{
    if (!from.Send(Frame(text)))
        return false;
    for (CPeer *peer : to) {
        bool got = false;
        for (int frames = 0; frames < 5 && !got; ++frames) {
            const auto frame = peer->ReadFrame();
            if (!frame)
                return false;
            got = *frame == ToBytes(text);
        }
        if (!got)
            return false;
    }
    return true;
}

using CHook = std::function<std::optional<CFakeAnswer>(int)>;

// Scripts whose answer is given in the relay's first round only; Redis's own after that.
CFakeRedis::CScript OnConnect(CFakeAnswer answer)
{
    CFakeRedis::CScript script;
    script.m_onConnect = [answer](int connection) -> std::optional<CFakeAnswer> {
        if (connection < 2)
            return answer;
        return std::nullopt;
    };
    return script;
}
CFakeRedis::CScript OnSubscribe(CFakeAnswer answer)
{
    CFakeRedis::CScript script;
    script.m_onSubscribe = [answer](int connection,
                                    const std::string &) -> std::optional<CFakeAnswer> {
        if (connection < 2)
            return answer;
        return std::nullopt;
    };
    return script;
}
CFakeRedis::CScript OnPublish(CFakeAnswer answer)
{
    CFakeRedis::CScript script;
    script.m_onPublish = [answer](int connection,
                                  const std::string &) -> std::optional<CFakeAnswer> {
        if (connection < 2)
            return answer;
        return std::nullopt;
    };
    return script;
}

const std::string kSubscribed = RespSubscribed("room");
const std::string kGiB = "1073741824";
const std::string kNoise(64 * 1024, 'x');
const std::string kOnes = Repeat(":1\r\n", 16 * 1024);

// Whatever Redis answers, the relay cuts the link, says so, connects again, and once Redis
// behaves, its clients are relayed to through the channel again; it never ends by itself.
// Of an answer without end, the relay takes in no more than about its bound before it cuts.
TEST(HostileRedis, AnyAnswerAtWorstCutsTheLinkAndTheRelayComesBack)
{
    const struct
    {
        const char *m_what;
        CFakeRedis::CScript m_script;
        bool m_onPublish = false; // needs a publish to happen
        bool m_streams = false;   // sends without end
    } rows[] = {
        {"a second answer to a publish", OnPublish({":1\r\n:1\r\n", "", true}), true},
        {"+OK before any command", OnConnect({"+OK\r\n"})},
        {"bytes that are no reply", OnConnect({"?what\r\n"})},
        {"an unsubscribe push, then a message",
         OnSubscribe({kSubscribed + RespPush("unsubscribe", "room", ":0\r\n") +
                      RespMessage("room", FrameText("late"))})},
        {"a push of three integers", OnSubscribe({kSubscribed + "*3\r\n:1\r\n:2\r\n:3\r\n"})},
        {"an empty push", OnSubscribe({kSubscribed + "*0\r\n"})},
        {"an empty push for the confirmation", OnSubscribe({"*0\r\n"})},
        {"a confirmation counting in text",
         OnSubscribe({RespPush("subscribe", "room", RespBulk("1"))})},
        {"a message on a channel never asked for",
         OnSubscribe({kSubscribed + RespMessage("other", FrameText("elsewhere"))})},
        {"a message that is a number",
         OnSubscribe({kSubscribed + RespPush("message", "room", ":5\r\n")})},
        {"a message before the confirmation",
         OnSubscribe({RespMessage("room", FrameText("early")) + kSubscribed})},
        {"arrays nested past any reply",
         OnSubscribe({kSubscribed + Repeat("*1\r\n", 9) + ":1\r\n"})},
        {"an array of negative size", OnSubscribe({kSubscribed + "*-5\r\n"})},
        {"a publish answered with a bulk", OnPublish({RespBulk("ok"), "", true}), true},
        {"a publish answered with an array", OnPublish({"*1\r\n:1\r\n", "", true}), true},
        {"a publish answered with nil", OnPublish({"$-1\r\n", "", true}), true},
        {"a bulk of negative size", OnPublish({"$-7\r\n"}), true},
        {"a bulk longer than it says", OnPublish({"$1\r\nabc\r\n"}), true},
        {"a bulk of 1 GiB answering a publish", OnPublish({"$" + kGiB + "\r\n", kNoise}), true,
         true},
        {"an endless array answering a publish", OnPublish({"*2147483647\r\n", kOnes}), true, true},
        {"an endless status line", OnConnect({"+", kNoise}), false, true},
        {"an endless array on the subscription",
         OnSubscribe({kSubscribed + "*2147483647\r\n", kOnes}), false, true},
        {"a message of 1 GiB",
         OnSubscribe(
             {kSubscribed + "*3\r\n" + RespBulk("message") + RespBulk("room") + "$" + kGiB + "\r\n",
              kNoise}),
         false, true},
    };
    for (const auto &row : rows)
        [&] {
            SCOPED_TRACE(row.m_what);
            CFakeRedis fake(row.m_script);
            CRelayOnFake relay(fake);
            ASSERT_NE(relay.Port(), 0);
            CPeer a = relay.Join(), b = relay.Join();
            if (row.m_onPublish) {
                ASSERT_TRUE(relay.Next(kUp));
                ASSERT_TRUE(a.Send(Frame("trigger")));
            }
            EXPECT_TRUE(relay.Next(kDown));
            // Connected again: the link is up on the second round, where the fake behaves.
            ASSERT_TRUE(relay.Next(kUpAgain));
            EXPECT_TRUE(Relayed(a, "after", {&a, &b}));
            EXPECT_TRUE(Relayed(b, "and back", {&a, &b}));

            const auto connections = fake.Connections();
            std::uint64_t publishedLater = 0;
            for (std::size_t i = 2; i < connections.size(); ++i)
                publishedLater += connections[i].m_publishes;
            EXPECT_EQ(publishedLater, 2u) << "the frames did not go through the channel";
            for (const auto &connection : connections)
                if (connection.m_streamed) {
                    EXPECT_TRUE(connection.m_closed);
                    EXPECT_LT(connection.m_sent, 64u << 20) << "the relay read on";
                }
            std::optional<int> status;
            relay.StopAndCount(kDown, &status);
            EXPECT_EQ(status, 0);
        }();
}

// The same with --history, for what the history adds: the publish script, the read, the tagged
// messages. Each hostile answer is given once; Redis's own after it.
TEST(HostileRedis, AnyAnswerToTheHistoryCommandsAtWorstCutsTheLinkAndTheRelayComesBack)
{
    using CAnswerHook = std::function<std::optional<CFakeAnswer>(int)>;
    const auto once = [](CFakeAnswer answer) -> CAnswerHook {
        auto given = std::make_shared<std::atomic<bool>>(false);
        return [answer, given](int) -> std::optional<CFakeAnswer> {
            if (given->exchange(true))
                return std::nullopt;
            return answer;
        };
    };
    const auto onScript = [&](CFakeAnswer answer) {
        CFakeRedis::CScript script;
        script.m_onScript = once(answer);
        return script;
    };
    const auto onRead = [&](CFakeAnswer answer) {
        CFakeRedis::CScript script;
        script.m_onRead = once(answer);
        return script;
    };
    const auto onPublish = [&](CFakeAnswer answer) {
        CFakeRedis::CScript script;
        script.m_onPublish = [hook = once(answer)](int connection, const std::string &) {
            return hook(connection);
        };
        return script;
    };
    const auto onSubscribe = [&](CFakeAnswer answer) {
        CFakeRedis::CScript script;
        script.m_onSubscribe = [hook = once(answer)](int connection, const std::string &) {
            return hook(connection);
        };
        return script;
    };
    const std::string run = FrameText("said");
    const struct
    {
        const char *m_what;
        CFakeRedis::CScript m_script;
        bool m_onPublish = false; // needs a publish to happen
        bool m_streams = false;   // sends without end
    } rows[] = {
        {"the script refused", onScript({"-ERR scripting is off\r\n"})},
        {"the script answered with a number", onScript({":1\r\n"})},
        {"the script answered with no sha", onScript({RespBulk("abc")})},
        {"the script answered with an upper-case sha", onScript({RespBulk(std::string(40, 'A'))})},
        {"the read refused", onRead({"-NOPERM no\r\n"})},
        {"the read answered with a number", onRead({":3\r\n"})},
        {"the read answered with an odd list", onRead({"*1\r\n" + RespBulk("1-0")})},
        {"the read answered with a number for a run",
         onRead({"*2\r\n" + RespBulk("1-0") + ":5\r\n"})},
        {"the read answered with a bad id", onRead({"*2\r\n" + RespBulk("1-x") + RespBulk(run)})},
        {"the read answered oldest first",
         onRead({"*4\r\n" + RespBulk("1-0") + RespBulk(run) + RespBulk("2-0") + RespBulk(run)})},
        {"the read answered with a run twice",
         onRead({"*4\r\n" + RespBulk("2-0") + RespBulk(run) + RespBulk("2-0") + RespBulk(run)})},
        {"the read answered with more runs than --history",
         onRead({"*8\r\n" + RespBulk("4-0") + RespBulk(run) + RespBulk("3-0") + RespBulk(run) +
                 RespBulk("2-0") + RespBulk(run) + RespBulk("1-0") + RespBulk(run)})},
        {"the read answered with an endless array", onRead({"*2147483647\r\n", kOnes}), false,
         true},
        {"the read answered with a run of 1 GiB",
         onRead({"*2\r\n" + RespBulk("1-0") + "$" + kGiB + "\r\n", kNoise}), false, true},
        {"a publish answered with a number", onPublish({":1\r\n", "", true}), true},
        {"a publish answered with nil", onPublish({"$-1\r\n", "", true}), true},
        {"messages out of order",
         onSubscribe({kSubscribed + RespMessage("room", TaggedRun("5-0", run)) +
                      RespMessage("room", TaggedRun("4-0", run))})},
    };
    for (const auto &row : rows)
        [&] {
            SCOPED_TRACE(row.m_what);
            CFakeRedis fake(row.m_script);
            CRelayOnFake relay(fake, false, {"--history", "3"});
            ASSERT_NE(relay.Port(), 0);
            CPeer a = relay.Join(), b = relay.Join();
            if (row.m_onPublish) {
                ASSERT_TRUE(relay.Next(kUp));
                ASSERT_TRUE(a.Send(Frame("trigger")));
            }
            EXPECT_TRUE(relay.Next(kDown));
            ASSERT_TRUE(relay.Next(kUpAgain));
            EXPECT_TRUE(Relayed(a, "after", {&a, &b}));
            EXPECT_TRUE(Relayed(b, "and back", {&a, &b}));

            std::uint64_t published = 0;
            for (const auto &connection : fake.Connections()) {
                published += connection.m_publishes;
                if (connection.m_streamed) {
                    EXPECT_TRUE(connection.m_closed);
                    EXPECT_LT(connection.m_sent, 64u << 20) << "the relay read on";
                }
            }
            EXPECT_EQ(published, row.m_onPublish ? 3u : 2u)
                << "the frames did not go through the channel";
            std::optional<int> status;
            relay.StopAndCount(kDown, &status);
            EXPECT_EQ(status, 0);
        }();
}

// The read of the history and the subscription are two connections: a run published just before
// the read is in its answer and may still be on its way on the subscription after it. That run is
// one the relay already has (no newer than the read's last, before any newer run): it is
// passed over, with neither a cut nor a repeat.
TEST(HostileRedis, ARunTheReadGaveThatComesAgainOnTheChannelIsPassedOver)
{
    const std::string first = FrameText("first");
    CFakeRedis::CScript script;
    script.m_onRead = [&](int) -> std::optional<CFakeAnswer> {
        return CFakeAnswer{"*2\r\n" + RespBulk("1-0") + RespBulk(first)};
    };
    script.m_onPublish = [&](int, const std::string &run) -> std::optional<CFakeAnswer> {
        return CFakeAnswer{RespBulk("2-0"), "", false,
                           RespMessage("room", TaggedRun("1-0", first)) +
                               RespMessage("room", TaggedRun("2-0", run))};
    };
    CFakeRedis fake(script);
    CRelayOnFake relay(fake, false, {"--history", "3"});
    ASSERT_NE(relay.Port(), 0);
    ASSERT_TRUE(relay.Next(kUp));
    CPeer a = relay.Join(), b = relay.Join();
    for (CPeer *peer : {&a, &b}) {
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, ToBytes("first"));
    }
    ASSERT_TRUE(a.Send(Frame("second")));
    for (CPeer *peer : {&a, &b}) {
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, ToBytes("second")) << "a run came twice";
    }
    EXPECT_EQ(relay.StopAndCount(kDown), 0);
}

// A Redis that refuses every publish (an access list without the channel) is a cluster that is
// down: the relay's clients are a room of their own and get every frame, the relay backs off
// between its attempts and says it once; it is back up once a publish goes through again.
TEST(HostileRedis, ARedisThatRefusesPublishesLeavesTheClientsARoomOfTheirOwn)
{
    std::atomic<bool> refuse{true};
    CFakeRedis::CScript script;
    script.m_onPublish = [&refuse](int, const std::string &) -> std::optional<CFakeAnswer> {
        if (refuse)
            return CFakeAnswer{
                "-NOPERM this user has no permissions to access the 'room' channel\r\n"};
        return std::nullopt;
    };
    CFakeRedis fake(script);
    CRelayOnFake relay(fake, true);
    ASSERT_NE(relay.Port(), 0);
    ASSERT_NE(relay.Monitor(), 0);
    CPeer a = relay.Join(), b = relay.Join();
    ASSERT_TRUE(relay.Next(kUp));

    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        CPeer &from = i % 2 ? b : a;
        ASSERT_TRUE(from.Send(Frame(std::to_string(i))));
        for (CPeer *peer : {&a, &b}) {
            const auto frame = peer->ReadFrame();
            ASSERT_TRUE(frame) << "frame " << i << " was lost";
            ASSERT_EQ(*frame, ToBytes(std::to_string(i)));
        }
        // Paced, so that the relay's attempts to connect again fall among the frames.
        std::this_thread::sleep_for(50ms);
    }
    const std::size_t rounds = fake.Connections().size() / 2;
    EXPECT_GE(rounds, 2u);
    EXPECT_LE(rounds, 10u) << "no growing pause between the attempts";
    // Connected again meanwhile, but not a room with the others until a publish goes through.
    const std::string varz = Get(relay.Monitor(), "/varz").m_body;
    EXPECT_NE(varz.find("\"state\": \"down\""), std::string::npos) << varz;

    refuse = false;
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        ASSERT_TRUE(Relayed(a, "again " + std::to_string(i), {&a, &b}));
        back = relay.Next(kBack, 100ms);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(Relayed(b, "through the channel", {&a, &b}));
    std::optional<int> status;
    EXPECT_EQ(relay.StopAndCount(kDown, &status), 1) << "one line for the whole spell";
    EXPECT_EQ(status, 0);
    const std::string events = relay.Process().Out().Rest();
    std::size_t downs = 0;
    for (std::size_t at = 0; (at = events.find("Cluster down", at)) != std::string::npos; ++at)
        ++downs;
    EXPECT_EQ(downs, 1u) << events;
}

// A stop signal ends the relay within its bound while Redis streams at it, whether the stream is
// one the relay reads on (messages without end) or one it cuts at every connection.
TEST(HostileRedis, SigtermEndsTheRelayWhileRedisStreams)
{
    const struct
    {
        const char *m_what;
        CFakeAnswer m_answer;
    } rows[] = {
        {"messages without end",
         {kSubscribed, Repeat(RespMessage("room", FrameText(std::string(1000, 'm'))), 64)}},
        {"a message of 1 GiB",
         {kSubscribed + "*3\r\n" + RespBulk("message") + RespBulk("room") + "$" + kGiB + "\r\n",
          kNoise}},
        {"an endless array", {kSubscribed + "*2147483647\r\n", kOnes}},
    };
    for (const auto &row : rows)
        [&] {
            SCOPED_TRACE(row.m_what);
            CFakeRedis::CScript script;
            script.m_onSubscribe = [&row](int, const std::string &) -> std::optional<CFakeAnswer> {
                return row.m_answer;
            };
            CFakeRedis fake(script);
            CRelayOnFake relay(fake);
            ASSERT_NE(relay.Port(), 0);
            EXPECT_TRUE(WaitFor(
                [&] {
                    std::uint64_t sent = 0;
                    for (const auto &connection : fake.Connections())
                        sent += connection.m_sent;
                    return sent >= (8u << 20);
                },
                15s));
            relay.Process().Signal(SIGTERM);
            EXPECT_EQ(relay.Process().Wait(3s), 0);
        }();
}

} // namespace
