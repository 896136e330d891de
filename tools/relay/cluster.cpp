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

CCluster::CCluster(CClusterAddress address,
                   CBounds bounds,
                   CRelayCounters &counters,
                   CHooks hooks,
                   const CChat::CHistoryLimits &history)
    : m_address(std::move(address))
    , m_bounds(bounds)
    , m_counters(counters)
    , m_hooks(std::move(hooks))
    , m_history(history)
    , m_streamKey(ClusterHistory::StreamKey(m_address.m_channel))
    , m_indexKey(ClusterHistory::IndexKey(m_address.m_channel))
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
        // With a history, the publisher is ready once Redis has the publish script.
        hooks.m_connected = [this] {
            if (History())
                return;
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
    if (History())
        m_publisher->Send({"SCRIPT", "LOAD", ClusterHistory::kPublishScript});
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
    if (const auto reader = std::exchange(m_reader, nullptr))
        reader->Close();
    m_publisherUp = m_subscribed = m_upTold = m_synced = false;
    m_readLast.reset();
    m_scriptSha.clear();
    m_heldRuns.clear();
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

// Up (runs go to the channel) once both links are; said so once the history has been read too.
void CCluster::CheckUp()
{
    if (!m_publisherUp || !m_subscribed)
        return;
    m_up.store(true, std::memory_order_release);
    // After a refused publish, only a publish that goes through shows the spell has ended: until
    // then the runs go to the channel, but the relay says (and the monitor shows) it is down.
    if (m_proving || m_upTold || (History() && !m_synced))
        return;
    m_upTold = true;
    m_counters.m_clusterState.store(CRelayCounters::kClusterUp, std::memory_order_relaxed);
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
    if (send && History()) {
        const auto counts = ClusterHistory::CountRun(run->data(), run->size());
        const std::string frames = std::to_string(counts.m_frames);
        const std::string bytes = std::to_string(counts.m_bytes);
        const std::string lines = std::to_string(m_history.m_lines);
        const std::string most = std::to_string(m_history.m_bytes);
        m_publisher->Send({"EVALSHA", m_scriptSha, "2", m_streamKey, m_indexKey,
                           m_address.m_channel, frames, bytes, lines, most},
                          run);
    } else if (send) {
        m_publisher->Send({"PUBLISH", m_address.m_channel}, run);
    }
    m_pending.push_back({run, std::chrono::steady_clock::now(), send});
    m_pendingBytes += run->size();
}

void CCluster::Tick()
{
    const auto now = std::chrono::steady_clock::now();
    if (!Up() && now - m_connectStart > kAnswerTime)
        return Cut("no answer from Redis");
    if (History() && m_subscribed && !m_synced && now - m_readSent > kAnswerTime)
        return Cut("Redis did not send the history in time");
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
// channel, or with a history the run's id in the stream; an error when Redis refused it. A refused
// run never reaches the channel, so the relay's own clients get it; and the cluster is down, once
// the publishes sent before have been answered too.
void CCluster::OnPublished(const CRedisReply &reply)
{
    if (History() && m_scriptSha.empty())
        return OnScriptLoaded(reply);
    if (m_pending.empty() || !m_pending.front().m_wasSent)
        return Cut("Redis answered a publish that was never sent");
    const auto acknowledged = History() ? CRedisReply::Type::String : CRedisReply::Type::Integer;
    if (reply.m_type != acknowledged && reply.m_type != CRedisReply::Type::Error)
        return Cut("Redis answered a publish strangely");
    const CRun run = std::move(m_pending.front().m_run);
    m_pendingBytes -= run->size();
    m_pending.pop_front();
    if (reply.m_type == acknowledged) {
        m_counters.m_runsPublished.fetch_add(1, std::memory_order_relaxed);
        if (m_proving && !m_refused) {
            m_proving = false;
            CheckUp();
        }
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
        if (History())
            ReadHistory();
        return CheckUp();
    }
    if (ours && m_subscribed && reply.IsPush("message", 3) &&
        reply.m_elements[2]->m_type == CRedisReply::Type::String)
        return OnMessage(reply.m_elements[2]->m_text);
    if (reply.IsPush("unsubscribe", 3))
        return Cut("Redis ended the subscription");
    Cut("Redis sent what a subscription does not get");
}

// The publish script's id: forty hexadecimal digits.
void CCluster::OnScriptLoaded(const CRedisReply &reply)
{
    if (reply.m_type == CRedisReply::Type::Error)
        return Cut("Redis refused the history script: " + PrintableText(reply.m_text));
    const bool sha = reply.m_type == CRedisReply::Type::String && reply.m_text.size() == 40 &&
                     std::all_of(reply.m_text.begin(), reply.m_text.end(), [](char ch) {
                         return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                     });
    if (!sha)
        return Cut("Redis answered the history script strangely");
    m_scriptSha = reply.m_text;
    m_publisherUp = true;
    CheckUp();
}

// Once subscribed: every run published from now on reaches the subscription, so the stream read
// after this holds all the runs before those, some of them too.
void CCluster::ReadHistory()
{
    CRedisLink::CHooks hooks;
    // With a password, the first answer is the one to AUTH, as on the other two links.
    auto authAnswered = std::make_shared<bool>(!m_password);
    hooks.m_reply = [this, authAnswered](const CRedisReply &reply) {
        if (!*authAnswered) {
            *authAnswered = true;
            return OnAuthAnswer(reply);
        }
        OnHistory(reply);
    };
    hooks.m_failed = [this](const std::string &why) { Cut(why); };
    const auto limits = ClusterHistory::ReadLimits(m_history);
    m_reader = std::make_shared<CRedisLink>(
        m_ioContext, ClusterHistory::ReadAnswerBytes(limits, MaxMessageReply(m_bounds)),
        std::move(hooks),
        std::max(ClusterHistory::ReadAnswerElements(limits), CRedisLink::kMaxElements));
    if (m_password)
        m_reader->Send({"AUTH", *m_password});
    m_reader->Send({"EVAL", ClusterHistory::kReadScript, "1", m_streamKey,
                    std::to_string(limits.m_lines), std::to_string(limits.m_bytes)});
    m_reader->Connect(m_address.m_host, m_address.m_port);
    m_readSent = std::chrono::steady_clock::now();
}

// The stream's newest runs: the server's history becomes their messages up to the last run this
// relay delivered before (the whole of them after a start), the runs after that one are
// delivered as the clients missed them while the link was down, and of the runs held meanwhile
// only those newer than all of them follow.
void CCluster::OnHistory(const CRedisReply &reply)
{
    if (reply.m_type == CRedisReply::Type::Error)
        return Cut("Redis refused to read the history: " + PrintableText(reply.m_text));
    std::string error;
    auto read = ClusterHistory::ReadAnswer(reply, ClusterHistory::ReadLimits(m_history),
                                           m_bounds.m_maxFrame, error);
    if (!read)
        return Cut("Redis sent " + error);
    if (const auto reader = std::exchange(m_reader, nullptr))
        reader->Close();
    if (read->m_dropped > 0)
        DropMessage("a run of the history that is not whole frames within --max-frame",
                    read->m_dropped);
    std::vector<std::string> past;
    std::vector<CRun> missed;
    for (auto &run : read->m_runs) {
        if (m_lastId && *m_lastId < run.m_id) {
            missed.push_back(HeldRun(run.m_payloads));
            continue;
        }
        past.insert(past.end(), std::make_move_iterator(run.m_payloads.begin()),
                    std::make_move_iterator(run.m_payloads.end()));
    }
    m_hooks.m_replaceHistory(std::move(past));
    for (auto &run : missed)
        m_hooks.m_deliver(std::move(run));
    m_lastId = read->m_last;
    m_synced = true;
    for (auto &held : std::exchange(m_heldRuns, {}))
        if (!m_lastId || *m_lastId < held.m_id) {
            m_lastId = held.m_id;
            m_hooks.m_deliver(std::move(held.m_run));
        }
    // A run newer than the read came before its answer: everything the read gave came before
    // it, so nothing of the read is still on its way.
    m_readLast = m_lastId == read->m_last ? read->m_last : std::nullopt;
    CheckUp();
}

// A run of the frames of payloads, counted among the bytes the sessions hold.
CCluster::CRun CCluster::HeldRun(const std::vector<std::string> &payloads)
{
    std::size_t size = 0;
    for (const auto &payload : payloads)
        size += CChat::kFrameHeader + payload.size();
    auto *run = new std::vector<char>(size);
    char *at = run->data();
    for (const auto &payload : payloads) {
        CChat::WriteFrameLength(std::uint32_t(payload.size()), at);
        std::copy(payload.begin(), payload.end(), at + CChat::kFrameHeader);
        at += CChat::kFrameHeader + payload.size();
    }
    m_held->fetch_add(size, std::memory_order_relaxed);
    return CRun(run, CHeldDeleter{m_held, size});
}

void CCluster::DropMessage(const std::string &why, std::uint64_t count)
{
    m_counters.m_clusterBadMessages.fetch_add(count, std::memory_order_relaxed);
    m_badUntold += count;
    const auto now = std::chrono::steady_clock::now();
    if (!m_lastWarn || now - *m_lastWarn >= kWarnEvery) {
        std::string line = "dropped a message from the cluster channel: " + why;
        if (m_badUntold > 1)
            line += " (and " + std::to_string(m_badUntold - 1) + " more since the last report)";
        m_hooks.m_warn(line);
        m_badUntold = 0;
        m_lastWarn = now;
    }
}

// A relay with a history publishes tagged runs, one without plain ones: each drops the other's,
// and says so, as a room split in two must not go unnoticed.
void CCluster::OnMessage(const std::string &message)
{
    std::string_view run = message;
    std::optional<CStreamId> id;
    if (History()) {
        const auto tagged = ClusterHistory::Untag(message);
        if (!tagged && !ClusterHistory::IsTagged(message) &&
            !CheckRun(message.data(), message.size(), m_bounds.m_maxFrame))
            return DropMessage("a message of a relay without --history");
        if (!tagged)
            return DropMessage("a message without a run's id");
        // The stream's ids grow; the channel brings them in that order.
        const CStreamId *before = !m_heldRuns.empty()    ? &m_heldRuns.back().m_id
                                  : m_lastId && m_synced ? &*m_lastId
                                                         : nullptr;
        // Published before the read, in its answer, and still on its way here after it.
        if (m_synced && m_readLast && !(*m_readLast < tagged->m_id))
            return;
        if (before && !(*before < tagged->m_id))
            return Cut("Redis sent the runs out of order");
        if (m_synced)
            m_readLast.reset();
        id = tagged->m_id;
        run = tagged->m_run;
    } else if (ClusterHistory::IsTagged(message)) {
        return DropMessage("a message of a relay with --history");
    }
    if (const auto bad = CheckRun(run.data(), run.size(), m_bounds.m_maxFrame))
        return DropMessage(*bad);
    const std::size_t held = m_held->load(std::memory_order_relaxed);
    if (held > m_bounds.m_maxBehind || run.size() > m_bounds.m_maxBehind - held)
        return Cut("the clients are " + std::to_string(held) + " bytes behind the channel");
    m_held->fetch_add(run.size(), std::memory_order_relaxed);
    CRun received(new std::vector<char>(run.begin(), run.end()), CHeldDeleter{m_held, run.size()});
    m_counters.m_runsReceived.fetch_add(1, std::memory_order_relaxed);
    if (History() && !m_synced)
        return m_heldRuns.push_back({*id, std::move(received)});
    if (id)
        m_lastId = id;
    m_hooks.m_deliver(std::move(received));
}
