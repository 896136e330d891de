#include "cluster.h"

#include "redisasio.h"

#include "chat/frame.h"
#include "chat/server.h"

#include <boost/asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

namespace {

using namespace std::chrono_literals;

// How often the cluster's thread looks for a connection or a publish that takes too long.
constexpr auto kTickEvery = 250ms;

// Room for the reply's framing around the largest message (the channel's name, the lengths).
constexpr std::size_t kReplySlack = 64 * 1024;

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

void CCluster::Connect()
{
    if (m_stopping)
        return;
    if (m_everTried)
        m_counters.m_clusterReconnects.fetch_add(1, std::memory_order_relaxed);
    m_everTried = true;
    m_connectStart = std::chrono::steady_clock::now();
    // Name lookup happens here, on the cluster's thread, which nothing else waits for.
    const auto open = [this](bool subscriber, std::string &why) -> redisAsyncContext * {
        redisAsyncContext *context =
            redisAsyncConnect(m_address.m_host.c_str(), int(m_address.m_port));
        if (!context) {
            why = "out of memory";
            return nullptr;
        }
        context->data = this;
        if (context->err ||
            !RedisAsio::Attach(m_ioContext, context,
                               subscriber ? std::function<void()>([this] { AfterRead(); })
                                          : std::function<void()>())) {
            why = context->errstr[0] ? context->errstr : "cannot connect";
            redisAsyncFree(context);
            return nullptr;
        }
        redisAsyncSetConnectCallback(context,
                                     subscriber ? &OnSubscriberConnect : &OnPublisherConnect);
        redisAsyncSetDisconnectCallback(context, &OnDisconnect);
        return context;
    };
    std::string why;
    m_publisher = open(false, why);
    if (m_publisher)
        m_subscriber = open(true, why);
    if (!m_subscriber)
        return Cut(why);
    if (redisAsyncCommand(m_subscriber, &OnSubscribed, this, "SUBSCRIBE %b",
                          m_address.m_channel.data(), m_address.m_channel.size()) != REDIS_OK)
        return Cut("cannot subscribe");
    m_tickTimer.expires_after(kTickEvery);
    m_tickTimer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            Tick();
    });
}

// Both connections go, whatever happened to one of them: a relay that publishes without its
// subscription would miss its own clients' frames, one subscribed without publishing would
// keep them from everybody else.
void CCluster::Cut(const std::string &why)
{
    // Freed at once, or by hiredis once the callback under way returns; every callback still
    // to come for them finds them gone and does nothing.
    if (redisAsyncContext *publisher = std::exchange(m_publisher, nullptr))
        redisAsyncFree(publisher);
    if (redisAsyncContext *subscriber = std::exchange(m_subscriber, nullptr))
        redisAsyncFree(subscriber);
    m_publisherUp = m_subscribed = false;
    m_pending.clear();
    m_pendingBytes = 0;
    m_tickTimer.cancel();
    const bool wasUp = m_up.exchange(false, std::memory_order_acq_rel);
    m_counters.m_clusterState.store(CRelayCounters::kClusterDown, std::memory_order_relaxed);
    if (m_stopping)
        return;
    if (wasUp || !m_downTold)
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
    m_retry = kFirstRetry;
    m_downTold = false;
    m_up.store(true, std::memory_order_release);
    m_counters.m_clusterState.store(CRelayCounters::kClusterUp, std::memory_order_relaxed);
    m_hooks.m_state(true, {});
}

void CCluster::DoPublish(const CRun &run)
{
    if (!Up() || !m_publisher)
        return m_hooks.m_deliver(run);
    if (m_pendingBytes + run->size() > m_bounds.m_maxBacklog) {
        Cut("Redis is " + std::to_string(m_pendingBytes) + " bytes of publishes behind");
        return m_hooks.m_deliver(run);
    }
    // hiredis copies the run into its output buffer.
    if (redisAsyncCommand(m_publisher, &OnPublished, this, "PUBLISH %b %b",
                          m_address.m_channel.data(), m_address.m_channel.size(), run->data(),
                          run->size()) != REDIS_OK) {
        Cut("cannot publish");
        return m_hooks.m_deliver(run);
    }
    m_pending.push_back({run->size(), std::chrono::steady_clock::now()});
    m_pendingBytes += run->size();
}

void CCluster::Tick()
{
    const auto now = std::chrono::steady_clock::now();
    if (!Up() && now - m_connectStart > kAnswerTime)
        return Cut("no answer from Redis");
    if (!m_pending.empty() && now - m_pending.front().m_sent > kAnswerTime)
        return Cut("Redis takes no publishes");
    m_tickTimer.expires_after(kTickEvery);
    m_tickTimer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            Tick();
    });
}

void CCluster::OnMessage(const char *data, std::size_t size)
{
    if (const auto bad = CheckRun(data, size, m_bounds.m_maxFrame)) {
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
    if (m_held->load(std::memory_order_relaxed) + size > m_bounds.m_maxBehind)
        return Cut("the clients are " + std::to_string(m_held->load(std::memory_order_relaxed)) +
                   " bytes behind the channel");
    m_held->fetch_add(size, std::memory_order_relaxed);
    CRun run(new std::vector<char>(data, data + size), CHeldDeleter{m_held, size});
    m_counters.m_runsReceived.fetch_add(1, std::memory_order_relaxed);
    m_hooks.m_deliver(std::move(run));
}

// A reply larger than any run a relay publishes is not read to its end: it would all be held in
// memory first.
void CCluster::AfterRead()
{
    // A relay publishes runs of up to the server's run size, or one larger frame alone.
    const std::size_t longest =
        std::max(CChat::CServer::kRunBytes, m_bounds.m_maxFrame + CChat::kFrameHeader);
    const redisReader *reader = m_subscriber ? m_subscriber->c.reader : nullptr;
    if (!reader || reader->len - reader->pos <= longest + kReplySlack)
        return;
    m_counters.m_clusterBadMessages.fetch_add(1, std::memory_order_relaxed);
    Cut("a message from the channel over " + std::to_string(longest) + " bytes");
}

void CCluster::OnPublisherConnect(const redisAsyncContext *context, int status)
{
    auto &cluster = *static_cast<CCluster *>(context->data);
    if (context != cluster.m_publisher)
        return;
    if (status != REDIS_OK) {
        cluster.m_publisher = nullptr; // hiredis frees it once this returns
        return cluster.Cut(context->errstr);
    }
    cluster.m_publisherUp = true;
    cluster.CheckUp();
}

void CCluster::OnSubscriberConnect(const redisAsyncContext *context, int status)
{
    auto &cluster = *static_cast<CCluster *>(context->data);
    if (context != cluster.m_subscriber || status == REDIS_OK)
        return; // up once the subscription is confirmed
    cluster.m_subscriber = nullptr;
    cluster.Cut(context->errstr);
}

void CCluster::OnDisconnect(const redisAsyncContext *context, int)
{
    auto &cluster = *static_cast<CCluster *>(context->data);
    if (context == cluster.m_publisher)
        cluster.m_publisher = nullptr;
    else if (context == cluster.m_subscriber)
        cluster.m_subscriber = nullptr;
    else
        return; // freed by Cut
    cluster.Cut(context->err ? context->errstr : "Redis closed the connection");
}

void CCluster::OnPublished(redisAsyncContext *context, void *reply, void *data)
{
    auto &cluster = *static_cast<CCluster *>(data);
    const auto *answer = static_cast<const redisReply *>(reply);
    if (!answer || context != cluster.m_publisher)
        return;
    if (answer->type != REDIS_REPLY_INTEGER)
        return cluster.Cut(answer->type == REDIS_REPLY_ERROR
                               ? "Redis refused a publish: " + std::string(answer->str, answer->len)
                               : "Redis answered a publish strangely");
    cluster.m_pendingBytes -= cluster.m_pending.front().m_bytes;
    cluster.m_pending.pop_front();
    cluster.m_counters.m_runsPublished.fetch_add(1, std::memory_order_relaxed);
}

void CCluster::OnSubscribed(redisAsyncContext *context, void *reply, void *data)
{
    auto &cluster = *static_cast<CCluster *>(data);
    const auto *answer = static_cast<const redisReply *>(reply);
    if (!answer || context != cluster.m_subscriber)
        return;
    if (answer->type == REDIS_REPLY_ERROR)
        return cluster.Cut("Redis refused the subscription: " +
                           std::string(answer->str, answer->len));
    if (answer->type != REDIS_REPLY_ARRAY || answer->elements < 3 ||
        answer->element[0]->type != REDIS_REPLY_STRING)
        return;
    const std::string_view kind(answer->element[0]->str, answer->element[0]->len);
    const redisReply *payload = answer->element[2];
    if (kind == "subscribe") {
        cluster.m_subscribed = true;
        cluster.CheckUp();
    } else if (kind == "message" && payload->type == REDIS_REPLY_STRING) {
        cluster.OnMessage(payload->str, payload->len);
    }
}
