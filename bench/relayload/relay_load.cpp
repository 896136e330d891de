// Relay load generator: N clients on loopback connect to one relay or to several relays of one
// room, K of them send M frames of S bytes each, and every client checks every frame it receives.
//
//   relay_load --port P[,P2...] [--clients N] [--senders K] [--frames M] [--size S] [--threads T]
//              [--window W | --rate R] [--seconds D] [--pid PID[,PID2...]] [--timeout SECONDS]
//              [--passphrase-file FILE] [--json] [--protocol frames|nats|redis] [--cdf FILE]
//
// A frame is the relay's wire format (4-byte little-endian length, payload); the payload starts
// with the sender's id, its sequence number and the send time (CLOCK_MONOTONIC, ns), then
// filler whose last byte repeats the sequence number. Each client checks the length, the sender,
// that every sender's sequence arrives without gap or reorder, and the filler.
//
// --port P:   repeated or a list (P1,P2,P3): the relays of one room; client i connects to the
//             (i mod count)-th, so clients 0..K-1, the senders, spread over them too.
// --window W: a sender keeps at most W frames that some receiver has not yet received (as fast
//             as that allows; default: 1 MiB worth of frames).
// --rate R:   each sender sends R frames a second instead (phases spread evenly).
// --seconds D: senders stop after D seconds even if M frames are not all sent; the run then
//             waits for what was sent (so slow relays can be measured with the same command).
// A relay may or may not send a frame back to its sender too (palaver-relay does, a broker that
// relays to the other clients only does not): such echoes are checked but never counted as
// deliveries, so both kinds of relay are measured by the same count.
// --passphrase-file FILE: the room has the passphrase in FILE: every client speaks TLS 1.3 with
//             the room key (chat/tls.h), its handshake done, blocking, right after its connect.
// --protocol: what the clients speak (wire.h): frames (the default), the NATS text protocol
//             or RESP3 pub/sub, each client subscribed to one subject and publishing to it; the
//             payloads and their checks are the same in each, and a RESP3 publisher counts the
//             reply to each PUBLISH.
// --cdf FILE: the latency distribution, "microseconds share" per line.
// --pid PID:  the relays' processes (repeated or a list): their CPU time over the run (from
//             /proc/PID/stat) and their resident and peak resident memory (VmRSS, VmHWM),
//             summed, and the CPU of each.
//
// Order: every client keeps a running hash of the (sender, sequence) of each frame in the order
// it arrived, echoes included, and a count of frames it saw twice. At the end the hashes of the
// clients that should have seen the same stream are compared: all clients when the relay
// echoes, the clients that do not send when it does not. One hash for all of them means one
// order of frames at every client; "missing" is the deliveries expected but not made,
// "duplicates" the frames that came again, "reordered" the frames that came out of their
// sender's sequence. A client's state for a sender is the next sequence it expects; only once a
// sender's frames come out of order does that client keep a bitmap of the sequences it has seen
// from it, so an in-order frame costs a compare and a hash step.
//
// Threads default to the cores less two (one for the relay's I/O thread, one for the rest),
// at most 16. Before the first frame, the first client of each relay sends probe frames until
// every other client has received one from its own relay and, for a while, from every relay of
// the room (relays joined through a channel may need a moment to subscribe; relays that are
// not joined never get there, which is reported as "one_room": false). Clients run on T threads,
// each with its own epoll set; the generator's own CPU time (getrusage) is reported, and the
// busiest of its threads over any quarter second (its thread CPU clock), so a run shows whether
// the generator or the relay was the limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/loadkit.h"
#include "bench/relayload/roomtls.h"
#include "bench/relayload/wire.h"
#include "chat/frame.h"
#include "chat/tls.h"

#include <openssl/ssl.h>

namespace {

using namespace LoadKit;

constexpr std::uint32_t kProbeSender = 0xffffffffu;
constexpr std::size_t kMinSize = 16;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr std::size_t kTrackedFrames = 4096; // per-frame broadcast times of sender 0

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "relay_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct COptions
{
    std::string m_host = "127.0.0.1";
    std::vector<int> m_ports;
    std::size_t m_clients = 10;
    std::size_t m_senders = 1;
    std::uint64_t m_frames = 10000;
    std::size_t m_size = 64;
    std::size_t m_threads = 0;
    std::uint64_t m_window = 0;
    double m_rate = 0;
    bool m_json = false;
    std::vector<int> m_pids;
    double m_timeout = 120;
    double m_seconds = 0;
    // --passphrase-file: the clients' TLS settings; none for plain frames.
    std::shared_ptr<CChat::CTlsContext> m_tls;
    RelayLoad::CProtocol m_protocol = RelayLoad::CProtocol::Frames;
    std::string m_cdf; // where the latency distribution goes; none when empty
};

// The sequences seen from one sender once its frames came out of order: all below m_base,
// and those set in m_seen above it.
struct CDisorder
{
    std::uint32_t m_base = 0;
    std::vector<std::uint64_t> m_seen;

    // false when seq was seen before.
    bool Mark(std::uint32_t seq)
    {
        if (seq < m_base)
            return false;
        const std::size_t bit = seq - m_base;
        if (bit / 64 >= m_seen.size())
            m_seen.resize(bit / 64 + 1, 0);
        std::uint64_t &word = m_seen[bit / 64];
        const std::uint64_t mask = std::uint64_t(1) << (bit % 64);
        if (word & mask)
            return false;
        word |= mask;
        return true;
    }
};

struct CClient
{
    ~CClient() { SSL_free(m_ssl); }

    int m_fd = -1;
    SSL *m_ssl = nullptr; // with --passphrase-file: the connection's TLS, on m_fd
    std::uint32_t m_id = 0;
    std::size_t m_relay = 0; // index into the ports
    bool m_sender = false;
    bool m_prober = false; // the first client of its relay: sends the probes
    // Receive side: bytes of a frame not complete yet, the next sequence expected per sender
    // (one past the highest seen), the senders whose frames came out of order.
    std::vector<char> m_partial;
    std::unique_ptr<std::atomic<std::uint32_t>[]> m_next;
    std::unordered_map<std::uint32_t, CDisorder> m_disorder;
    std::atomic<std::uint64_t> m_probed{0}; // a bit for each relay whose probe arrived
    // Probes the main thread asks for, and those the client's thread has sent: every write to a
    // socket comes from its own thread, as answers to the server (PONG) come from there too.
    std::atomic<std::uint32_t> m_probesWanted{0};
    std::uint32_t m_probesSent = 0;
    // Order of arrival: a running hash of (sender, sequence).
    std::uint64_t m_orderHash = 0;
    // Send side.
    std::uint64_t m_sent = 0;
    std::atomic<std::uint64_t> m_sentShared{0}; // m_sent, for the main thread
    std::vector<char> m_out;
    std::size_t m_outPos = 0;
    bool m_wantWrite = false;
    std::int64_t m_due = 0; // rate mode: time of the next frame
    std::uint64_t m_ackFloor = 0;
};

struct CShared
{
    COptions m_options;
    std::vector<std::unique_ptr<CClient>> m_clients;
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_capReached{false};
    std::atomic<std::uint64_t> m_errors{0};
    std::atomic<std::uint64_t> m_sendersDone{0};
    std::atomic<std::int64_t> m_firstSend{0};
    std::mutex m_mutex;
    CHistogram m_latency;
    std::vector<std::string> m_errorTexts;
    std::unique_ptr<std::atomic<std::int64_t>[]> m_frameLast; // latest arrival per tracked frame
    std::unique_ptr<std::atomic<std::int64_t>[]> m_frameSent;
};

void ReportError(CShared &shared, std::string text)
{
    if (shared.m_errors.fetch_add(1) < 10) {
        std::lock_guard lock(shared.m_mutex);
        shared.m_errorTexts.push_back(std::move(text));
    }
}

int ConnectOne(const COptions &options, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET, options.m_host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "relay_load: bad address %s\n", options.m_host.c_str());
        std::exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Die("socket");
    for (int attempt = 0;; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            break;
        // A full accept queue drops SYNs for a moment; anything else is final.
        if ((errno != EAGAIN && errno != ECONNREFUSED && errno != ETIMEDOUT) || attempt > 50)
            Die("connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The subscription, sent while the socket still blocks.
    const std::string greeting = RelayLoad::Greeting(options.m_protocol);
    for (std::size_t off = 0; off < greeting.size();) {
        const ssize_t n = ::send(fd, greeting.data() + off, greeting.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Die("send greeting");
        off += std::size_t(n);
    }
    return fd;
}

// The connection's TLS on fd, its handshake done while fd still blocks.
SSL *Handshake(const COptions &options, int fd)
{
    SSL *ssl = SSL_new(options.m_tls->Native().native_handle());
    if (!ssl || !SSL_set_fd(ssl, fd))
        Die("SSL_new");
    // Records are read ahead into the library's buffer: Receive reads until it is empty.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(ssl) != 1) {
        std::fprintf(stderr, "relay_load: TLS handshake failed (another passphrase?)\n");
        std::exit(1);
    }
    return ssl;
}

// One send or receive on the client's connection, as send(2) and recv(2) say it: -1 with errno
// EAGAIN when it would block (TLS: whatever the library waits for), 0 at the end.
ssize_t SendSome(const CClient &client, const char *data, std::size_t size)
{
    if (!client.m_ssl)
        return ::send(client.m_fd, data, size, MSG_NOSIGNAL);
    std::size_t written = 0;
    if (SSL_write_ex(client.m_ssl, data, size, &written) == 1)
        return ssize_t(written);
    const int error = SSL_get_error(client.m_ssl, 0);
    errno = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
    return -1;
}

ssize_t ReceiveSome(const CClient &client, char *data, std::size_t size)
{
    if (!client.m_ssl)
        return ::recv(client.m_fd, data, size, 0);
    std::size_t got = 0;
    if (SSL_read_ex(client.m_ssl, data, size, &got) == 1)
        return ssize_t(got);
    const int error = SSL_get_error(client.m_ssl, 0);
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
    return -1;
}

// Every client but the sender itself has received up to which frame of sender.
std::uint64_t AckFloor(CShared &shared, const CClient &sender)
{
    std::uint64_t floor = UINT64_MAX;
    for (const auto &client : shared.m_clients)
        if (client.get() != &sender)
            floor = std::min<std::uint64_t>(
                floor, client->m_next[sender.m_id].load(std::memory_order_acquire));
    return floor;
}

void AppendFrame(RelayLoad::CProtocol protocol,
                 CClient &client,
                 std::uint32_t sender,
                 std::uint32_t seq,
                 std::size_t size)
{
    char *p = RelayLoad::AppendPublish(protocol, client.m_out, size);
    Put32(p, sender);
    Put32(p + 4, seq);
    Put64(p + 8, std::uint64_t(NowNs()));
    std::memset(p + 16, char(seq & 0xff), size - 16);
}

// false when the socket would block with bytes still to go.
bool Flush(CShared &shared, CClient &client)
{
    while (client.m_outPos < client.m_out.size()) {
        const ssize_t n = SendSome(client, client.m_out.data() + client.m_outPos,
                                   client.m_out.size() - client.m_outPos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0) {
            ReportError(shared, "send failed: " + std::string(std::strerror(errno)));
            shared.m_stop = true;
            return true;
        }
        client.m_outPos += std::size_t(n);
    }
    client.m_out.clear();
    client.m_outPos = 0;
    return true;
}

// One step of a client's order hash: a function of the whole sequence so far, so two clients
// agree only when they saw the same frames in the same order.
inline std::uint64_t OrderStep(std::uint64_t hash, std::uint32_t sender, std::uint32_t seq)
{
    std::uint64_t x = (std::uint64_t(sender) << 32 | seq) * 0x9e3779b97f4a7c15u;
    x ^= x >> 29;
    return (hash ^ x) * 0xbf58476d1ce4e5b9u + 1;
}

class CWorker
{
public:
    // What this thread's clients took in, for the main thread: counted deliveries (echoes
    // excluded, each frame once), echoes, frames seen again, frames out of their sender's order.
    struct alignas(64) CCounts
    {
        std::atomic<std::uint64_t> m_delivered{0};
        std::atomic<std::uint64_t> m_echoes{0};
        std::atomic<std::uint64_t> m_duplicates{0};
        std::atomic<std::uint64_t> m_reordered{0};
        std::atomic<std::uint64_t> m_replies{0}; // the server's replies to publications
    };
    CCounts m_counts;

    CWorker(CShared &shared, std::vector<CClient *> clients)
        : m_shared(shared)
        , m_clients(std::move(clients))
        , m_buffer(kReadChunk)
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            Die("epoll_create1");
        for (CClient *client : m_clients) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = client;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, client->m_fd, &event) != 0)
                Die("epoll_ctl");
            if (client->m_sender)
                m_senders.push_back(client);
            if (client->m_prober)
                m_probers.push_back(client);
        }
    }
    ~CWorker() { ::close(m_epoll); }

    void Run()
    {
        const COptions &o = m_shared.m_options;
        std::vector<epoll_event> events(512);
        while (!m_shared.m_stop.load(std::memory_order_relaxed)) {
            int timeout = 1;
            SendProbes();
            if (m_shared.m_go.load(std::memory_order_acquire) && Send())
                timeout = 0;
            const int n = epoll_wait(m_epoll, events.data(), int(events.size()), timeout);
            if (n < 0 && errno != EINTR)
                Die("epoll_wait");
            for (int i = 0; i < n; ++i) {
                auto *client = static_cast<CClient *>(events[std::size_t(i)].data.ptr);
                if (events[std::size_t(i)].events & EPOLLOUT) {
                    if (Flush(m_shared, *client))
                        WantWrite(*client, false);
                }
                if (events[std::size_t(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    Receive(*client);
            }
        }
        (void)o;
        std::lock_guard lock(m_shared.m_mutex);
        m_shared.m_latency.Merge(m_latency);
    }

private:
    // The probes the main thread asked for since the last time round.
    void SendProbes()
    {
        const auto protocol = m_shared.m_options.m_protocol;
        for (CClient *client : m_probers) {
            const std::uint32_t wanted = client->m_probesWanted.load(std::memory_order_acquire);
            if (client->m_probesSent == wanted)
                continue;
            for (; client->m_probesSent < wanted; ++client->m_probesSent) {
                char *p = RelayLoad::AppendPublish(protocol, client->m_out, kMinSize);
                std::memset(p, 0, kMinSize);
                Put32(p, kProbeSender);
                Put32(p + 4, std::uint32_t(client->m_relay));
            }
            if (!client->m_wantWrite && !Flush(m_shared, *client))
                WantWrite(*client, true);
        }
    }

    // Sends what window or rate allow; true while some sender here could send more at once.
    bool Send()
    {
        const COptions &o = m_shared.m_options;
        bool more = false;
        const std::int64_t now = NowNs();
        if (m_shared.m_capReached.load(std::memory_order_relaxed))
            return false;
        for (CClient *client : m_senders) {
            if (client->m_sent >= o.m_frames || client->m_wantWrite)
                continue;
            std::uint64_t allowed = o.m_frames - client->m_sent;
            if (o.m_rate > 0) {
                const auto interval = std::int64_t(1e9 / o.m_rate);
                std::uint64_t due = 0;
                while (client->m_due <= now && due < allowed) {
                    ++due;
                    client->m_due += interval;
                }
                allowed = due;
            } else {
                if (client->m_sent - client->m_ackFloor >= o.m_window)
                    client->m_ackFloor = AckFloor(m_shared, *client);
                allowed = std::min(allowed, o.m_window - (client->m_sent - client->m_ackFloor));
                allowed = std::min<std::uint64_t>(
                    allowed,
                    std::max<std::size_t>(1, kWriteChunk / (o.m_size + CChat::kFrameHeader)));
            }
            if (allowed == 0)
                continue;
            std::int64_t expected = 0;
            m_shared.m_firstSend.compare_exchange_strong(expected, now);
            for (std::uint64_t i = 0; i < allowed; ++i) {
                const auto seq = std::uint32_t(client->m_sent++);
                if (client->m_id == 0 && seq < kTrackedFrames)
                    m_shared.m_frameSent[seq] = NowNs();
                AppendFrame(o.m_protocol, *client, client->m_id, seq, o.m_size);
            }
            client->m_sentShared.store(client->m_sent, std::memory_order_release);
            if (client->m_sent >= o.m_frames)
                m_shared.m_sendersDone.fetch_add(1);
            if (!Flush(m_shared, *client))
                WantWrite(*client, true);
            else if (o.m_rate <= 0 && client->m_sent < o.m_frames)
                more = true;
        }
        return more;
    }

    void WantWrite(CClient &client, bool want)
    {
        if (client.m_wantWrite == want)
            return;
        client.m_wantWrite = want;
        epoll_event event{};
        event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        event.data.ptr = &client;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, client.m_fd, &event);
    }

    void Receive(CClient &client)
    {
        for (int round = 0; round < 4; ++round) {
            // A partial frame is completed in place in m_buffer, ahead of the new bytes.
            const std::size_t carried = client.m_partial.size();
            if (m_buffer.size() < carried + kReadChunk)
                m_buffer.resize(carried + kReadChunk);
            std::copy(client.m_partial.begin(), client.m_partial.end(), m_buffer.begin());
            const ssize_t n = ReceiveSome(client, m_buffer.data() + carried, kReadChunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                if (!m_shared.m_stop)
                    ReportError(m_shared, "client " + std::to_string(client.m_id) +
                                              ": connection ended by the relay");
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, client.m_fd, nullptr);
                return;
            }
            const std::int64_t now = NowNs();
            const std::size_t total = carried + std::size_t(n);
            const std::size_t pos = Decode(client, total, now);
            if (pos == std::string::npos)
                return;
            client.m_partial.assign(m_buffer.begin() + std::ptrdiff_t(pos),
                                    m_buffer.begin() + std::ptrdiff_t(total));
            // A TLS connection reads on until the library's buffer is empty: epoll does not
            // see what it has read ahead.
            if (std::size_t(n) < kReadChunk && !client.m_ssl)
                return;
            if (client.m_ssl)
                round = 0;
        }
    }

    // The whole messages of m_buffer[0, total): checked, answered; the bytes used, npos after
    // an error that ends the run.
    std::size_t Decode(CClient &client, std::size_t total, std::int64_t now)
    {
        const auto protocol = m_shared.m_options.m_protocol;
        if (protocol == RelayLoad::CProtocol::Frames) {
            std::size_t pos = 0;
            while (total - pos >= CChat::kFrameHeader) {
                const std::uint32_t length = CChat::ReadFrameLength(m_buffer.data() + pos);
                if (length > (1u << 26)) {
                    ReportError(m_shared, "client " + std::to_string(client.m_id) +
                                              ": absurd frame length " + std::to_string(length));
                    m_shared.m_stop = true;
                    return std::string::npos;
                }
                if (total - pos - CChat::kFrameHeader < length)
                    break;
                Check(client, m_buffer.data() + pos + CChat::kFrameHeader, length, now);
                pos += CChat::kFrameHeader + length;
            }
            return pos;
        }
        const RelayLoad::CDecoded decoded = RelayLoad::Decode(
            protocol, m_buffer.data(), total, [&](const char *payload, std::size_t length) {
                Check(client, payload, std::uint32_t(length), now);
            });
        if (!decoded.m_error.empty()) {
            ReportError(m_shared, "client " + std::to_string(client.m_id) + ": " + decoded.m_error);
            m_shared.m_stop = true;
            return std::string::npos;
        }
        if (decoded.m_replies)
            m_counts.m_replies.store(m_counts.m_replies.load(std::memory_order_relaxed) +
                                         decoded.m_replies,
                                     std::memory_order_relaxed);
        if (!decoded.m_answer.empty()) {
            client.m_out.insert(client.m_out.end(), decoded.m_answer.begin(),
                                decoded.m_answer.end());
            if (!client.m_wantWrite && !Flush(m_shared, client))
                WantWrite(client, true);
        }
        return decoded.m_used;
    }

    void Check(CClient &client, const char *payload, std::uint32_t length, std::int64_t now)
    {
        const COptions &o = m_shared.m_options;
        if (length < kMinSize) {
            ReportError(m_shared, "client " + std::to_string(client.m_id) + ": frame of " +
                                      std::to_string(length) + " bytes");
            return;
        }
        const std::uint32_t sender = Get32(payload);
        const std::uint32_t seq = Get32(payload + 4);
        if (sender == kProbeSender) {
            // The sequence field of a probe holds the index of the relay it was sent to.
            if (seq < 64)
                client.m_probed.fetch_or(std::uint64_t(1) << seq, std::memory_order_release);
            return;
        }
        const auto sent = std::int64_t(Get64(payload + 8));
        if (sender >= o.m_senders || length != o.m_size ||
            payload[length - 1] != char(seq & 0xff)) {
            ReportError(m_shared, "client " + std::to_string(client.m_id) + ": bad frame (sender " +
                                      std::to_string(sender) + ", length " +
                                      std::to_string(length) + ")");
            return;
        }
        auto &next = client.m_next[sender];
        const std::uint32_t want = next.load(std::memory_order_relaxed);
        client.m_orderHash = OrderStep(client.m_orderHash, sender, seq);
        if (seq != want || !client.m_disorder.empty()) [[unlikely]] {
            if (!Disorder(client, sender, seq, want))
                return;
        } else {
            next.store(seq + 1, std::memory_order_release);
        }
        if (sender == client.m_id) {
            // its own echo
            m_counts.m_echoes.store(m_counts.m_echoes.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
            return;
        }
        m_latency.Add(now - sent);
        // Only this thread writes its counts: a plain store, no locked instruction per frame.
        m_counts.m_delivered.store(m_counts.m_delivered.load(std::memory_order_relaxed) + 1,
                                   std::memory_order_relaxed);
        if (sender == 0 && seq < kTrackedFrames) {
            auto &last = m_shared.m_frameLast[seq];
            std::int64_t seen = last.load(std::memory_order_relaxed);
            while (seen < now && !last.compare_exchange_weak(seen, now)) {
            }
        }
    }

    // A frame that is not the next of its sender, or from a sender that was out of order
    // before: false when the client had it already.
    bool Disorder(CClient &client, std::uint32_t sender, std::uint32_t seq, std::uint32_t want)
    {
        auto found = client.m_disorder.find(sender);
        if (found == client.m_disorder.end()) {
            if (seq == want) {
                client.m_next[sender].store(seq + 1, std::memory_order_release);
                return true;
            }
            // Everything below want came in order.
            found = client.m_disorder.emplace(sender, CDisorder{want, {}}).first;
        }
        const bool fresh = found->second.Mark(seq);
        if (!fresh)
            m_counts.m_duplicates.fetch_add(1, std::memory_order_relaxed);
        else if (seq != want)
            m_counts.m_reordered.fetch_add(1, std::memory_order_relaxed);
        if (seq != want)
            ReportError(m_shared, "client " + std::to_string(client.m_id) + ": from sender " +
                                      std::to_string(sender) + " got frame " + std::to_string(seq) +
                                      ", expected " + std::to_string(want) +
                                      (fresh ? "" : " (again)"));
        if (seq >= want)
            client.m_next[sender].store(seq + 1, std::memory_order_release);
        return fresh;
    }

    CShared &m_shared;
    std::vector<CClient *> m_clients;
    std::vector<CClient *> m_senders;
    std::vector<CClient *> m_probers;
    std::vector<char> m_buffer;
    CHistogram m_latency;
    int m_epoll = -1;
};

struct CProcStat
{
    double m_cpuSeconds = 0;
    long m_rssKb = 0;
    long m_hwmKb = 0;
};

CProcStat ReadProc(int pid)
{
    CProcStat stat;
    if (pid <= 0)
        return stat;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        stat.m_cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            stat.m_rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0)
            stat.m_hwmKb = std::atol(line.c_str() + 6);
    }
    return stat;
}

// The relays of a run together: CPU summed, and each one's.
struct CProcStats
{
    CProcStat m_sum;
    std::vector<double> m_cpuEach;
};

CProcStats ReadProcs(const std::vector<int> &pids)
{
    CProcStats stats;
    for (const int pid : pids) {
        const CProcStat one = ReadProc(pid);
        stats.m_sum.m_cpuSeconds += one.m_cpuSeconds;
        stats.m_sum.m_rssKb += one.m_rssKb;
        stats.m_sum.m_hwmKb += one.m_hwmKb;
        stats.m_cpuEach.push_back(one.m_cpuSeconds);
    }
    return stats;
}

double SelfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const char *ProtocolName(RelayLoad::CProtocol protocol)
{
    switch (protocol) {
    case RelayLoad::CProtocol::Frames:
        return "frames";
    case RelayLoad::CProtocol::Nats:
        return "nats";
    case RelayLoad::CProtocol::Redis:
        return "redis";
    }
    return "";
}

void Usage()
{
    std::fputs("Usage: relay_load --port P[,P...] [--host A] [--clients N] [--senders K]\n"
               "                  [--frames M] [--size S] [--threads T] [--window W | --rate R]\n"
               "                  [--seconds D] [--pid PID[,PID...]] [--timeout SECONDS]\n"
               "                  [--passphrase-file FILE] [--json]\n"
               "                  [--protocol frames|nats|redis] [--cdf FILE]\n"
               "--port and --pid may be repeated.\n",
               stderr);
    std::exit(2);
}

// "1,2,3" appended to into.
void ParseList(const std::string &text, std::vector<int> &into)
{
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ','))
        if (!item.empty())
            into.push_back(std::stoi(item));
}

COptions Parse(int argc, char **argv)
{
    COptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (arg == "--host")
            o.m_host = value();
        else if (arg == "--port")
            ParseList(value(), o.m_ports);
        else if (arg == "--clients")
            o.m_clients = std::stoul(value());
        else if (arg == "--senders")
            o.m_senders = std::stoul(value());
        else if (arg == "--frames")
            o.m_frames = std::stoull(value());
        else if (arg == "--size")
            o.m_size = std::stoul(value());
        else if (arg == "--threads")
            o.m_threads = std::stoul(value());
        else if (arg == "--window")
            o.m_window = std::stoull(value());
        else if (arg == "--rate")
            o.m_rate = std::stod(value());
        else if (arg == "--pid")
            ParseList(value(), o.m_pids);
        else if (arg == "--seconds")
            o.m_seconds = std::stod(value());
        else if (arg == "--timeout")
            o.m_timeout = std::stod(value());
        else if (arg == "--json")
            o.m_json = true;
        else if (arg == "--passphrase-file")
            o.m_tls = RelayLoad::ClientTls(value(), "relay_load");
        else if (arg == "--cdf")
            o.m_cdf = value();
        else if (arg == "--protocol") {
            const auto protocol = RelayLoad::ParseProtocol(value());
            if (!protocol)
                Usage();
            o.m_protocol = *protocol;
        } else
            Usage();
    }
    // A room with a passphrase speaks frames inside TLS; the other protocols have no such room.
    if (o.m_tls && o.m_protocol != RelayLoad::CProtocol::Frames)
        Usage();
    const bool portsOk = !o.m_ports.empty() && o.m_ports.size() <= 64 &&
                         std::all_of(o.m_ports.begin(), o.m_ports.end(),
                                     [](int port) { return port > 0 && port < 65536; });
    if (!portsOk || o.m_clients < 2 || o.m_clients < o.m_ports.size() || o.m_senders < 1 ||
        o.m_senders > o.m_clients || o.m_size < kMinSize || o.m_frames < 1 ||
        o.m_frames > 0xfffffff0u)
        Usage();
    if (o.m_threads == 0)
        o.m_threads =
            std::size_t(std::clamp(long(std::thread::hardware_concurrency()) - 2, 1L, 16L));
    o.m_threads = std::min(o.m_threads, o.m_clients);
    if (o.m_window == 0)
        o.m_window = std::max<std::uint64_t>(4, (1u << 20) / (o.m_size + CChat::kFrameHeader));
    return o;
}

void RaiseDescriptorLimit(std::size_t need)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, need + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < need + 64) {
        std::fprintf(stderr,
                     "relay_load: %zu clients need %zu descriptors, the hard limit is %llu\n", need,
                     need + 64, (unsigned long long)limit.rlim_max);
        std::exit(2);
    }
}

// Every client has a probe from its own relay (the probers themselves need not: a relay that
// does not echo never sends them theirs) or, with all, from every relay of the room.
bool Probed(const CShared &shared, bool all)
{
    const std::size_t relays = shared.m_options.m_ports.size();
    const std::uint64_t every = relays == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << relays) - 1;
    return std::all_of(shared.m_clients.begin(), shared.m_clients.end(), [&](const auto &c) {
        const std::uint64_t own = std::uint64_t(1) << c->m_relay;
        std::uint64_t need = all ? every : own;
        if (c->m_prober)
            need &= ~own;
        return (c->m_probed.load(std::memory_order_acquire) & need) == need;
    });
}

// The order check over the clients that should have seen one stream.
struct COrder
{
    std::size_t m_compared = 0;
    std::size_t m_orders = 0; // distinct hashes among them
};

COrder CompareOrders(const CShared &shared, bool echoes)
{
    COrder order;
    std::vector<std::uint64_t> hashes;
    for (const auto &client : shared.m_clients)
        if (echoes || !client->m_sender)
            hashes.push_back(client->m_orderHash);
    std::sort(hashes.begin(), hashes.end());
    order.m_compared = hashes.size();
    order.m_orders = std::size_t(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
    return order;
}

} // namespace

// The worker threads and their CPU clocks; clients are dealt round robin, so senders and
// receivers spread over the threads.
struct CCrew
{
    std::vector<std::unique_ptr<CWorker>> m_workers;
    std::vector<std::thread> m_threads;
    std::vector<clockid_t> m_clocks;

    explicit CCrew(CShared &shared)
    {
        const COptions &o = shared.m_options;
        std::vector<std::vector<CClient *>> parts(o.m_threads);
        for (std::size_t i = 0; i < o.m_clients; ++i)
            parts[i % o.m_threads].push_back(shared.m_clients[i].get());
        for (auto &part : parts)
            m_workers.push_back(std::make_unique<CWorker>(shared, std::move(part)));
        for (auto &worker : m_workers)
            m_threads.emplace_back([&worker] { worker->Run(); });
        m_clocks.resize(m_threads.size());
        for (std::size_t i = 0; i < m_threads.size(); ++i)
            if (pthread_getcpuclockid(m_threads[i].native_handle(), &m_clocks[i]) != 0)
                Die("pthread_getcpuclockid");
    }

    // One count summed over the workers.
    std::uint64_t Total(std::atomic<std::uint64_t> CWorker::CCounts::*member) const
    {
        std::uint64_t sum = 0;
        for (const auto &worker : m_workers)
            sum += (worker->m_counts.*member).load(std::memory_order_relaxed);
        return sum;
    }

    void Join()
    {
        for (auto &thread : m_threads)
            thread.join();
    }
};

// What a run measured, before the figures are worked out of it.
struct CRun
{
    bool m_oneRoom = false;
    std::uint64_t m_expected = 0;
    CProcStats m_relayIdle;
    CProcStats m_relayBefore;
    CProcStats m_relayAfter;
    double m_selfBefore = 0;
    double m_selfAfter = 0;
    double m_threadMax = 0;  // the busiest thread's share of a core over the whole run
    double m_threadPeak = 0; // the busiest thread's share of a core over a quarter second
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_echoes = 0;
    std::uint64_t m_duplicates = 0;
    std::uint64_t m_reordered = 0;
    std::uint64_t m_replies = 0; // to frames and probes alike
    std::uint64_t m_probes = 0;
    std::uint64_t m_sent = 0;
};

std::uint64_t SentFrames(const CShared &shared)
{
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < shared.m_options.m_senders; ++i)
        sent += shared.m_clients[i]->m_sentShared.load(std::memory_order_acquire);
    return sent;
}

void ConnectClients(CShared &shared)
{
    const COptions &o = shared.m_options;
    for (std::size_t i = 0; i < o.m_clients; ++i) {
        auto client = std::make_unique<CClient>();
        client->m_id = std::uint32_t(i);
        client->m_relay = i % o.m_ports.size();
        client->m_sender = i < o.m_senders;
        client->m_prober = i < o.m_ports.size();
        client->m_next = std::make_unique<std::atomic<std::uint32_t>[]>(o.m_senders);
        client->m_fd = ConnectOne(o, o.m_ports[client->m_relay]);
        if (o.m_tls)
            client->m_ssl = Handshake(o, client->m_fd);
        shared.m_clients.push_back(std::move(client));
    }
    for (const auto &client : shared.m_clients) {
        const int flags = 1;
        ::ioctl(client->m_fd, FIONBIO, &flags);
    }
}

// Probes from the first client of each relay until every other client has one from its
// relay, and then for a while until every client has one from every relay: all connections
// are then known to the relays. Asked of the probers' own threads, which send them before any
// frame of the run. False when not every client was reached.
bool Probe(CShared &shared, bool &oneRoom)
{
    const COptions &o = shared.m_options;
    const std::int64_t probeStart = NowNs();
    const std::int64_t probeEnd = probeStart + std::int64_t(o.m_timeout * 1e9);
    // Relays of a room that are not joined never deliver each other's probes: past this, the
    // run goes on with one_room false.
    const std::int64_t roomWait = std::int64_t(std::min(5.0, o.m_timeout) * 1e9);
    bool ready = false;
    oneRoom = false;
    std::int64_t readyAt = 0;
    while (!oneRoom && NowNs() < probeEnd && !(ready && NowNs() - readyAt > roomWait)) {
        for (std::size_t r = 0; r < o.m_ports.size(); ++r)
            shared.m_clients[r]->m_probesWanted.fetch_add(1, std::memory_order_release);
        const std::int64_t roundStart = NowNs();
        while (NowNs() - roundStart < 200000000) {
            if (!ready && Probed(shared, false)) {
                ready = true;
                readyAt = NowNs();
            }
            oneRoom = ready && Probed(shared, true);
            if (oneRoom)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return ready;
}

// Lets the senders go and waits until every delivery is in (and the echoes, or a second for
// them), the timeout passes or the workers stop, sampling the threads' CPU on the way.
void Measure(CShared &shared, CCrew &crew, CRun &run)
{
    const COptions &o = shared.m_options;
    // Counted deliveries: every frame to every client but its sender.
    run.m_expected = std::uint64_t(o.m_senders) * o.m_frames * (o.m_clients - 1);
    run.m_relayBefore = ReadProcs(o.m_pids);
    run.m_selfBefore = SelfCpuSeconds();
    const std::size_t threads = crew.m_threads.size();
    std::vector<double> threadBefore(threads), threadLast(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threadBefore[i] = threadLast[i] = ThreadCpuSeconds(crew.m_clocks[i]);
    const std::int64_t start = NowNs();
    run.m_start = start;
    std::int64_t sampledAt = start;
    auto sampleThreads = [&](std::int64_t now) {
        for (std::size_t i = 0; i < threads; ++i) {
            const double cpu = ThreadCpuSeconds(crew.m_clocks[i]);
            run.m_threadPeak =
                std::max(run.m_threadPeak, (cpu - threadLast[i]) / (double(now - sampledAt) / 1e9));
            threadLast[i] = cpu;
        }
        sampledAt = now;
    };
    if (o.m_rate > 0) {
        // Phases spread evenly over one interval.
        const auto interval = std::int64_t(1e9 / o.m_rate);
        for (std::size_t i = 0; i < o.m_senders; ++i)
            shared.m_clients[i]->m_due =
                start + interval * std::int64_t(i) / std::int64_t(o.m_senders);
    }
    using CCounts = CWorker::CCounts;
    shared.m_go.store(true, std::memory_order_release);
    const auto deadline = start + std::int64_t(o.m_timeout * 1e9);
    // Once every delivery is in, the echoes of the last frames may still be on their way: they
    // are waited for this long, as the order check counts them.
    std::int64_t echoDeadline = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t now = NowNs();
        if (now - sampledAt >= 250000000)
            sampleThreads(now);
        if (now >= deadline || shared.m_stop)
            break;
        if (o.m_seconds > 0 && now - start > std::int64_t(o.m_seconds * 1e9)) {
            // Counted again each time round: a batch begun before the flag was seen still counts.
            shared.m_capReached = true;
            run.m_expected = SentFrames(shared) * (o.m_clients - 1);
        }
        if (crew.Total(&CCounts::m_delivered) < run.m_expected)
            continue;
        const std::uint64_t echoes = crew.Total(&CCounts::m_echoes);
        if (echoes == 0 || echoes >= SentFrames(shared))
            break;
        if (echoDeadline == 0)
            echoDeadline = now + 1000000000;
        else if (now >= echoDeadline)
            break;
    }
    const std::int64_t end = NowNs();
    run.m_end = end;
    run.m_relayAfter = ReadProcs(o.m_pids);
    run.m_selfAfter = SelfCpuSeconds();
    for (std::size_t i = 0; i < threads; ++i)
        run.m_threadMax =
            std::max(run.m_threadMax, (ThreadCpuSeconds(crew.m_clocks[i]) - threadBefore[i]) /
                                          (double(end - start) / 1e9));
    if (end - sampledAt > 50000000)
        sampleThreads(end);
    run.m_threadPeak = std::max(run.m_threadPeak, run.m_threadMax);
}

// Connects the clients, probes, measures and stops the workers. False when the probes did not
// reach every client.
bool Run(CShared &shared, CRun &run)
{
    const COptions &o = shared.m_options;
    RaiseDescriptorLimit(o.m_clients);
    shared.m_frameLast = std::make_unique<std::atomic<std::int64_t>[]>(kTrackedFrames);
    shared.m_frameSent = std::make_unique<std::atomic<std::int64_t>[]>(kTrackedFrames);

    run.m_relayIdle = ReadProcs(o.m_pids);
    ConnectClients(shared);
    CCrew crew(shared);
    if (!Probe(shared, run.m_oneRoom)) {
        std::fprintf(stderr, "relay_load: not every client was reached by a probe\n");
        shared.m_stop = true;
        crew.Join();
        return false;
    }
    if (!run.m_oneRoom)
        std::fprintf(stderr, "relay_load: the relays do not share one room: no client had "
                             "probes from every relay\n");
    // Probes still in flight are ignored by the receivers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Measure(shared, crew, run);
    shared.m_stop = true;
    crew.Join();
    for (const auto &client : shared.m_clients)
        ::close(client->m_fd);

    using CCounts = CWorker::CCounts;
    run.m_delivered = crew.Total(&CCounts::m_delivered);
    run.m_echoes = crew.Total(&CCounts::m_echoes);
    run.m_duplicates = crew.Total(&CCounts::m_duplicates);
    run.m_reordered = crew.Total(&CCounts::m_reordered);
    run.m_replies = crew.Total(&CCounts::m_replies);
    for (const auto &client : shared.m_clients)
        run.m_probes += client->m_probesSent;
    run.m_sent = SentFrames(shared);
    return true;
}

// The figures a run is reported by.
struct CFigures
{
    double m_seconds = 0;
    std::uint64_t m_missing = 0;
    std::uint64_t m_echoesMissing = 0;
    COrder m_order;
    bool m_orderChecked = false;
    bool m_orderIdentical = false;
    double m_perSecond = 0;
    double m_mbPerSecond = 0;
    double m_relayCpu = 0;
    std::string m_relayCpuEach;
    double m_selfCpu = 0;
    double m_broadcastMedian = 0;
    double m_broadcastMax = 0;
    bool m_complete = false;
};

CFigures Summarise(const CShared &shared, const CRun &run)
{
    const COptions &o = shared.m_options;
    CFigures f;
    const std::int64_t first = shared.m_firstSend.load() ? shared.m_firstSend.load() : run.m_start;
    f.m_seconds = double(run.m_end - first) / 1e9;
    f.m_missing = run.m_expected > run.m_delivered ? run.m_expected - run.m_delivered : 0;
    // A relay that echoes at all owes every sender all of its frames back.
    f.m_echoesMissing =
        run.m_echoes > 0 && run.m_sent > run.m_echoes ? run.m_sent - run.m_echoes : 0;
    f.m_order = CompareOrders(shared, run.m_echoes > 0);
    // Not checked when no two clients should have seen one stream (every client sends to a
    // relay that does not echo).
    f.m_orderChecked = f.m_order.m_compared >= 2;
    f.m_orderIdentical = f.m_orderChecked && f.m_order.m_orders == 1;
    f.m_perSecond = double(run.m_delivered) / f.m_seconds;
    f.m_mbPerSecond = f.m_perSecond * double(o.m_size) / 1e6;
    f.m_relayCpu =
        (run.m_relayAfter.m_sum.m_cpuSeconds - run.m_relayBefore.m_sum.m_cpuSeconds) / f.m_seconds;
    for (std::size_t i = 0; i < o.m_pids.size(); ++i) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.3f", i ? ", " : "",
                      (run.m_relayAfter.m_cpuEach[i] - run.m_relayBefore.m_cpuEach[i]) /
                          f.m_seconds);
        f.m_relayCpuEach += one;
    }
    f.m_selfCpu = (run.m_selfAfter - run.m_selfBefore) / f.m_seconds;
    // Broadcast time of each of sender 0's first frames: send to the last client's arrival.
    std::vector<double> broadcastMs;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(o.m_frames, kTrackedFrames); ++i)
        if (shared.m_frameLast[i] > 0)
            broadcastMs.push_back(double(shared.m_frameLast[i] - shared.m_frameSent[i]) / 1e6);
    std::sort(broadcastMs.begin(), broadcastMs.end());
    f.m_broadcastMedian = broadcastMs.empty() ? 0 : broadcastMs[broadcastMs.size() / 2];
    f.m_broadcastMax = broadcastMs.empty() ? 0 : broadcastMs.back();
    f.m_complete = run.m_delivered == run.m_expected && shared.m_errors == 0;
    return f;
}

// The figures as one JSON object on one line, which bench/run-relay-bench reads.
void PrintJson(const CShared &shared, const CRun &run, const CFigures &f)
{
    const COptions &o = shared.m_options;
    const CHistogram &h = shared.m_latency;
    const char *orderText = f.m_orderChecked ? (f.m_orderIdentical ? "true" : "false") : "null";
    std::printf(
        "{\"clients\": %zu, \"senders\": %zu, \"frames\": %llu, \"size\": %zu, "
        "\"threads\": %zu, \"relays\": %zu, \"complete\": %s, \"expected\": %llu, "
        "\"delivered\": %llu, \"errors\": %llu, \"missing\": %llu, "
        "\"duplicates\": %llu, \"reordered\": %llu, \"sender_order_ok\": %s, "
        "\"echoes\": %llu, \"echoes_missing\": %llu, \"one_room\": %s, "
        "\"order_identical\": %s, \"order_compared\": %zu, \"orders\": %zu, "
        "\"seconds\": %.4f, \"deliveries_per_s\": %.1f, "
        "\"mb_per_s\": %.2f, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f, "
        "\"max_us\": %.1f, \"broadcast_median_ms\": %.3f, \"broadcast_max_ms\": %.3f, "
        "\"relay_cpu\": %.3f, \"relay_cpu_each\": [%s], \"relay_rss_idle_kb\": %ld, "
        "\"relay_rss_connected_kb\": %ld, \"relay_rss_kb\": %ld, \"relay_hwm_kb\": "
        "%ld, \"self_cpu\": %.3f, \"self_thread_max\": %.3f, "
        "\"self_thread_peak\": %.3f, \"protocol\": \"%s\", \"replies\": %llu, "
        "\"replies_expected\": %llu, "
        "\"publish_bytes\": %zu, \"delivery_bytes\": %zu}\n",
        o.m_clients, o.m_senders, (unsigned long long)o.m_frames, o.m_size, o.m_threads,
        o.m_ports.size(), f.m_complete ? "true" : "false", (unsigned long long)run.m_expected,
        (unsigned long long)run.m_delivered, (unsigned long long)shared.m_errors.load(),
        (unsigned long long)f.m_missing, (unsigned long long)run.m_duplicates,
        (unsigned long long)run.m_reordered, run.m_reordered == 0 ? "true" : "false",
        (unsigned long long)run.m_echoes, (unsigned long long)f.m_echoesMissing,
        run.m_oneRoom ? "true" : "false", orderText, f.m_order.m_compared, f.m_order.m_orders,
        f.m_seconds, f.m_perSecond, f.m_mbPerSecond, h.PercentileUs(0.5), h.PercentileUs(0.9),
        h.PercentileUs(0.99), h.MaxUs(), f.m_broadcastMedian, f.m_broadcastMax, f.m_relayCpu,
        f.m_relayCpuEach.c_str(), run.m_relayIdle.m_sum.m_rssKb, run.m_relayBefore.m_sum.m_rssKb,
        run.m_relayAfter.m_sum.m_rssKb, run.m_relayAfter.m_sum.m_hwmKb, f.m_selfCpu,
        run.m_threadMax, run.m_threadPeak, ProtocolName(o.m_protocol),
        (unsigned long long)run.m_replies,
        (unsigned long long)(o.m_protocol == RelayLoad::CProtocol::Redis ? run.m_sent + run.m_probes
                                                                         : 0),
        o.m_size + RelayLoad::Overhead(o.m_protocol, o.m_size).m_publish,
        o.m_size + RelayLoad::Overhead(o.m_protocol, o.m_size).m_delivery);
}

// The latency distribution, one "microseconds fraction" line per step of the fraction: finer
// towards the tail, where the servers differ most.
void WriteCdf(const CShared &shared)
{
    const CHistogram &h = shared.m_latency;
    std::FILE *file = std::fopen(shared.m_options.m_cdf.c_str(), "w");
    if (!file)
        Die("open the CDF file");
    if (h.Count() > 0) {
        std::vector<double> fractions;
        for (int i = 1; i <= 180; ++i)
            fractions.push_back(i / 200.0);
        for (int i = 1; i <= 100; ++i)
            fractions.push_back(0.9 + i / 1000.0);
        for (int i = 1; i <= 10; ++i)
            fractions.push_back(0.999 + i / 10000.0);
        std::fprintf(file, "%.1f 0\n", h.PercentileUs(0.0001));
        for (const double fraction : fractions)
            std::fprintf(file, "%.1f %.4f\n", h.PercentileUs(fraction), fraction);
    }
    std::fclose(file);
}

void PrintText(const CShared &shared, const CRun &run, const CFigures &f)
{
    const COptions &o = shared.m_options;
    const CHistogram &h = shared.m_latency;
    std::printf("%zu clients on %zu relay%s, %zu senders, %llu frames of %zu bytes each, "
                "%zu threads\n",
                o.m_clients, o.m_ports.size(), o.m_ports.size() == 1 ? "" : "s", o.m_senders,
                (unsigned long long)o.m_frames, o.m_size, o.m_threads);
    std::printf("delivered %llu of %llu, %llu errors, in %.3f s%s\n",
                (unsigned long long)run.m_delivered, (unsigned long long)run.m_expected,
                (unsigned long long)shared.m_errors.load(), f.m_seconds,
                f.m_complete ? "" : "  INCOMPLETE");
    std::printf("missing %llu, duplicates %llu, out of sender order %llu, echoes %llu "
                "(%llu missing)%s\n",
                (unsigned long long)f.m_missing, (unsigned long long)run.m_duplicates,
                (unsigned long long)run.m_reordered, (unsigned long long)run.m_echoes,
                (unsigned long long)f.m_echoesMissing,
                run.m_oneRoom ? "" : ", relays not one room");
    if (f.m_orderChecked)
        std::printf("order: %s (%zu orders among %zu clients)\n",
                    f.m_orderIdentical ? "identical at every client" : "DIFFERS",
                    f.m_order.m_orders, f.m_order.m_compared);
    else
        std::printf("order: not checked (no two clients should see one stream)\n");
    std::printf("%.0f deliveries/s, %.1f MB/s payload\n", f.m_perSecond, f.m_mbPerSecond);
    std::printf("latency us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", h.PercentileUs(0.5),
                h.PercentileUs(0.9), h.PercentileUs(0.99), h.MaxUs());
    std::printf("broadcast to all, ms: median %.3f  max %.3f\n", f.m_broadcastMedian,
                f.m_broadcastMax);
    if (!o.m_pids.empty())
        std::printf("relay: %.2f cores (%s), RSS %ld KiB idle, %ld KiB connected, %ld KiB at "
                    "end, peak %ld KiB\n",
                    f.m_relayCpu, f.m_relayCpuEach.c_str(), run.m_relayIdle.m_sum.m_rssKb,
                    run.m_relayBefore.m_sum.m_rssKb, run.m_relayAfter.m_sum.m_rssKb,
                    run.m_relayAfter.m_sum.m_hwmKb);
    if (run.m_replies)
        std::printf("replies to publications: %llu of %llu (probes included)\n",
                    (unsigned long long)run.m_replies,
                    (unsigned long long)(run.m_sent + run.m_probes));
    std::printf("generator: %.2f cores on %zu threads, busiest thread %.2f over the run, "
                "%.2f at its peak\n",
                f.m_selfCpu, o.m_threads, run.m_threadMax, run.m_threadPeak);
}

int main(int argc, char **argv)
{
    CShared shared;
    shared.m_options = Parse(argc, argv);
    CRun run;
    if (!Run(shared, run))
        return 1;
    const CFigures figures = Summarise(shared, run);
    for (const auto &text : shared.m_errorTexts)
        std::fprintf(stderr, "relay_load: %s\n", text.c_str());
    if (!shared.m_options.m_cdf.empty())
        WriteCdf(shared);
    if (shared.m_options.m_json)
        PrintJson(shared, run, figures);
    else
        PrintText(shared, run, figures);
    return figures.m_complete && (!figures.m_orderChecked || figures.m_orderIdentical) ? 0 : 1;
}
