#include "cluster.h"

#include "redislink.h"

#include "chat/frame.h"
#include "chat/server.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

using namespace std::chrono_literals;

// How often the cluster's thread looks for a connection or a publish that takes too long.
constexpr auto kTickEvery = 250ms;

// Sums and products that stop at the largest size instead of wrapping.
constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
constexpr std::size_t Plus(std::size_t a, std::size_t b)
{
    return a > kMost - b ? kMost : a + b;
}
constexpr std::size_t Times(std::size_t a, std::size_t b)
{
    return b != 0 && a > kMost / b ? kMost : a * b;
}

// The longest payload a frame header can announce.
constexpr std::size_t kLongestFrame = 0xffffffff;

// Releases a received run's count in the bytes held once every session has let go of it.
struct CHeldDeleter
{
    std::shared_ptr<std::atomic<std::size_t>> m_held;
    std::size_t m_bytes;

    void operator()(std::vector<char> *run) const
    {
        m_held->fetch_sub(m_bytes, std::memory_order_relaxed);
        delete run;
    }
};

} // namespace

CCluster::CCluster(CClusterAddress address, CBounds bounds, CRelayCounters &counters, CHooks hooks)
    : m_address(std::move(address))
    , m_bounds(bounds)
    , m_counters(counters)
    , m_hooks(std::move(hooks))
    , m_retryTimer(m_ioContext)
    , m_tickTimer(m_ioContext)
{
    m_counters.m_clusterState.store(CRelayCounters::kClusterDown, std::memory_order_relaxed);
}

CCluster::~CCluster()
{
    Stop();
}

void CCluster::SetPassword(std::string password)
{
    m_password = std::move(password);
}

void CCluster::Start()
{
    m_work.emplace(m_ioContext.get_executor());
    boost::asio::post(m_ioContext, [this] { Connect(); });
    m_thread = std::thread([this] {
        for (;;) {
            try {
                m_ioContext.run();
                return;
            } catch (const std::exception &) {
                // Out of memory in one handler: the connection goes on as it can.
            }
        }
    });
}

void CCluster::Stop()
{
    if (!m_thread.joinable())
        return;
    boost::asio::post(m_ioContext, [this] {
        m_stopping = true;
        Cut({});
        m_retryTimer.cancel();
        m_work.reset();
    });
    m_thread.join();
}

CCluster::CBounds CCluster::BoundsFor(std::size_t maxFrame, std::size_t maxQueue)
{
    CBounds bounds;
    // No frame can be longer than its header says, whatever --max-frame allows.
    bounds.m_maxFrame = std::min(maxFrame, kLongestFrame);
    // Runs one slow client may hold before the server cuts it, and 64 MiB beside them; and room
    // for a few of the largest runs waiting for Redis.
    bounds.m_maxBehind = Plus(maxQueue, 64 * 1024 * 1024);
    bounds.m_maxBacklog = std::max<std::size_t>(
        64 * 1024 * 1024, Times(4, Plus(bounds.m_maxFrame, CChat::kFrameHeader)));
    return bounds;
}

std::size_t CCluster::MaxMessageReply(const CBounds &bounds)
{
    // A relay publishes runs of up to the server's run size, or one larger frame alone.
    const std::size_t longest =
        std::max(CChat::CServer::kRunBytes, Plus(bounds.m_maxFrame, CChat::kFrameHeader));
    return Plus(longest, kReplySlack);
}

bool CCluster::Publish(CRun run)
{
    if (!Up())
        return false;
    boost::asio::post(m_ioContext, [this, run = std::move(run)] { DoPublish(run); });
    return true;
}

std::optional<std::string>
CCluster::CheckRun(const char *data, std::size_t size, std::size_t maxFrame)
{
    if (size == 0)
        return "an empty message";
    std::size_t at = 0;
    while (at < size) {
        if (size - at < CChat::kFrameHeader)
            return "a frame header cut short";
        const std::size_t length = CChat::ReadFrameLength(data + at);
        if (length > maxFrame)
            return "a frame of " + std::to_string(length) + " bytes, over --max-frame";
        at += CChat::kFrameHeader;
        if (size - at < length)
            return "a frame cut short";
        at += length;
    }
    return std::nullopt;
}

std::shared_ptr<CRedisLink> CCluster::MakeLink(bool subscriber)
{
    // A link calls no hook once it is closed, and Cut closes both: a hook always speaks of the
    // links of now.
    CRedisLink::CHooks hooks;
    // With a password, the first answer on either link is the one to AUTH.
    auto authAnswered = std::make_shared<bool>(!m_password);
    const auto first = [this, authAnswered](const CRedisReply &reply) {
        if (*authAnswered)
            return false;
        *authAnswered = true;
        OnAuthAnswer(reply);
        return true;
    };
    if (subscriber) {
        hooks.m_reply = [this, first](const CRedisReply &reply) {
            if (!first(reply))
                OnPush(reply);
        };
    } else {
        hooks.m_connected = [this] {
            m_publisherUp = true;
            CheckUp();
        };
        hooks.m_reply = [this, first](const CRedisReply &reply) {
            if (!first(reply))
                OnPublished(reply);
        };
    }
    hooks.m_failed = [this](const std::string &why) { Cut(why); };
    return std::make_shared<CRedisLink>(
        m_ioContext, subscriber ? MaxMessageReply(m_bounds) : kReplySlack, std::move(hooks));
}

void CCluster::Connect()
{
    if (m_stopping)
        return;
    if (m_everTried)
        m_counters.m_clusterReconnects.fetch_add(1, std::memory_order_relaxed);
    m_everTried = true;
    m_connectStart = std::chrono::steady_clock::now();
    m_publisher = MakeLink(false);
    m_subscriber = MakeLink(true);
    if (m_password) {
        m_publisher->Send({"AUTH", *m_password});
        m_subscriber->Send({"AUTH", *m_password});
    }
    m_subscriber->Send({"SUBSCRIBE", m_address.m_channel});
    m_publisher->Connect(m_address.m_host, m_address.m_port);
    m_subscriber->Connect(m_address.m_host, m_address.m_port);
    m_tickTimer.expires_after(kTickEvery);
    m_tickTimer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            Tick();
    });
}

// Redis's answer to the password: +OK, or an error that says why (a wrong password, or none
// configured there), given on only as far as it cannot hold the password.
void CCluster::OnAuthAnswer(const CRedisReply &reply)
{
    if (reply.m_type == CRedisReply::Type::Status && reply.m_text == "OK")
        return;
    if (reply.m_type != CRedisReply::Type::Error)
        return Cut("Redis answered the password strangely");
    std::string said = reply.m_text;
    if (said.find(*m_password) != said.npos)
        said = said.substr(0, said.find(' '));
    if (said.find(*m_password) != said.npos)
        said.clear();
    Cut("Redis refused the cluster password" +
        (said.empty() ? std::string() : ": " + PrintableText(said)));
}

// Both connections go, whatever happened to one of them: a relay that publishes without its
// subscription would miss its own clients' frames, one subscribed without publishing would
// keep them from everybody else. Runs held back unsent are the relay's own clients' to have.
void CCluster::Cut(std::string why, bool refused)
{
    if (const auto publisher = std::exchange(m_publisher, nullptr))
        publisher->Close();
    if (const auto subscriber = std::exchange(m_subscriber, nullptr))
        subscriber->Close();
    m_publisherUp = m_subscribed = false;
    m_up.store(false, std::memory_order_release);
    m_counters.m_clusterState.store(CRelayCounters::kClusterDown, std::memory_order_relaxed);
    DeliverUnsent();
    m_pending.clear();
    m_pendingBytes = 0;
    m_refused.reset();
    m_tickTimer.cancel();
    if (m_stopping)
        return;
    m_proving = refused;
    if (!m_downTold)
        m_hooks.m_state(false, why);
    m_downTold = true;
    m_retryTimer.expires_after(m_retry);
    m_retry = std::min(m_retry * 2, std::chrono::milliseconds(kLastRetry));
    m_retryTimer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            Connect();
    });
}

void CCluster::CheckUp()
{
    if (!m_publisherUp || !m_subscribed || Up())
        return;
    m_up.store(true, std::memory_order_release);
    // After a refused publish, only a publish that goes through shows the spell has ended: until
    // then the runs go to the channel, but the relay says (and the monitor shows) it is down.
    if (!m_proving)
        Proven();
}

void CCluster::Proven()
{
    m_counters.m_clusterState.store(CRelayCounters::kClusterUp, std::memory_order_relaxed);
    m_proving = false;
    m_retry = kFirstRetry;
    m_downTold = false;
    m_hooks.m_state(true, {});
}

void CCluster::DoPublish(const CRun &run)
{
    if (!Up() || !m_publisher)
        return m_hooks.m_deliver(run);
    if (run->size() > m_bounds.m_maxBacklog - std::min(m_pendingBytes, m_bounds.m_maxBacklog)) {
        Cut("Redis is " + std::to_string(m_pendingBytes) + " bytes of publishes behind");
        return m_hooks.m_deliver(run);
    }
    // Behind a refused publish, runs wait for the answers to those before them, in order.
    const bool send = !m_refused;
    if (send)
        m_publisher->Send({"PUBLISH", m_address.m_channel}, run);
    m_pending.push_back({run, std::chrono::steady_clock::now(), send});
    m_pendingBytes += run->size();
}

void CCluster::Tick()
{
    const auto now = std::chrono::steady_clock::now();
    if (!Up() && now - m_connectStart > kAnswerTime)
        return Cut("no answer from Redis");
    if (!m_pending.empty() && m_pending.front().m_wasSent &&
        now - m_pending.front().m_sent > kAnswerTime)
        return Cut("Redis takes no publishes");
    m_tickTimer.expires_after(kTickEvery);
    m_tickTimer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            Tick();
    });
}

// The answer to the oldest publish under way: a number (of subscribers) once it is on the
// channel, an error when Redis refused it. A refused run never reaches the channel, so the
// relay's own clients get it; and the cluster is down, once the publishes sent before have been
// answered too.
void CCluster::OnPublished(const CRedisReply &reply)
{
    if (m_pending.empty() || !m_pending.front().m_wasSent)
        return Cut("Redis answered a publish that was never sent");
    if (reply.m_type != CRedisReply::Type::Integer && reply.m_type != CRedisReply::Type::Error)
        return Cut("Redis answered a publish strangely");
    const CRun run = std::move(m_pending.front().m_run);
    m_pendingBytes -= run->size();
    m_pending.pop_front();
    if (reply.m_type == CRedisReply::Type::Integer) {
        m_counters.m_runsPublished.fetch_add(1, std::memory_order_relaxed);
        if (m_proving && !m_refused)
            Proven();
    } else {
        if (!m_refused)
            m_refused = "Redis refused a publish: " + PrintableText(reply.m_text);
        m_hooks.m_deliver(run);
    }
    if (m_refused && (m_pending.empty() || !m_pending.front().m_wasSent))
        Cut(*m_refused, true); // a copy: Cut forgets m_refused
}

void CCluster::DeliverUnsent()
{
    for (const auto &pending : m_pending)
        if (!pending.m_wasSent)
            m_hooks.m_deliver(pending.m_run);
}

// What the subscribed link gets: the confirmation of its one subscription, then messages on
// that channel. Anything else means the link is not what the relay takes it for.
void CCluster::OnPush(const CRedisReply &reply)
{
    if (reply.m_type == CRedisReply::Type::Error)
        return Cut((m_subscribed ? "Redis sent an error: " : "Redis refused the subscription: ") +
                   PrintableText(reply.m_text));
    const bool ours = reply.m_type == CRedisReply::Type::Array && reply.m_elements.size() == 3 &&
                      reply.m_elements[1] &&
                      reply.m_elements[1]->m_type == CRedisReply::Type::String &&
                      reply.m_elements[1]->m_text == m_address.m_channel;
    if (ours && !m_subscribed && reply.IsPush("subscribe", 3) &&
        reply.m_elements[2]->m_type == CRedisReply::Type::Integer) {
        m_subscribed = true;
        return CheckUp();
    }
    if (ours && m_subscribed && reply.IsPush("message", 3) &&
        reply.m_elements[2]->m_type == CRedisReply::Type::String)
        return OnMessage(reply.m_elements[2]->m_text);
    if (reply.IsPush("unsubscribe", 3))
        return Cut("Redis ended the subscription");
    Cut("Redis sent what a subscription does not get");
}

void CCluster::OnMessage(const std::string &message)
{
    if (const auto bad = CheckRun(message.data(), message.size(), m_bounds.m_maxFrame)) {
        m_counters.m_clusterBadMessages.fetch_add(1, std::memory_order_relaxed);
        ++m_badUntold;
        const auto now = std::chrono::steady_clock::now();
        if (!m_lastWarn || now - *m_lastWarn >= kWarnEvery) {
            std::string line = "dropped a message from the cluster channel: " + *bad;
            if (m_badUntold > 1)
                line += " (and " + std::to_string(m_badUntold - 1) + " more since the last report)";
            m_hooks.m_warn(line);
            m_badUntold = 0;
            m_lastWarn = now;
        }
        return;
    }
    const std::size_t held = m_held->load(std::memory_order_relaxed);
    if (held > m_bounds.m_maxBehind || message.size() > m_bounds.m_maxBehind - held)
        return Cut("the clients are " + std::to_string(held) + " bytes behind the channel");
    m_held->fetch_add(message.size(), std::memory_order_relaxed);
    CRun run(new std::vector<char>(message.begin(), message.end()),
             CHeldDeleter{m_held, message.size()});
    m_counters.m_runsReceived.fetch_add(1, std::memory_order_relaxed);
    m_hooks.m_deliver(std::move(run));
}
