// Flood load: floods a chat window or the relay while probe peers measure their round trip,
// and checks afterwards that the lines of the well-behaved peers were shown once and in order.
//
//   flood_load --target HOST:PORT [--flooders N] [--frame-size S] [--flooder-reads yes|no]
//              [--probes N] [--probe-interval MS] [--seconds D] [--drain S] [--report-every S]
//              [--start-delay S] [--json]
//   flood_load --serve PORT [--frame-size S] [--seconds D] [--drain S] [--accept-timeout S]
//              [--report-every S] [--start-delay S] [--json]
//   flood_load --check-log FILE [--probe-prefix P] [--expect C0,C1,...] [--json]
//
// --target: a server window or palaver-relay, which send every frame to every session, the
//   sender included. N flooders (default 1) send frames of S payload bytes (default 0: empty
//   frames) as fast as their sockets take them and read and discard what comes back (--flooder-
//   reads no: they never read). Each probe (default 1) sends the frame "probe<id> <seq> <ns>"
//   every MS milliseconds (default 20), <ns> being its send time (CLOCK_MONOTONIC), parses
//   everything the target sends back, skips the frames of the others and times its own: the
//   round trip, and that each comes back exactly once and in order. After D seconds (default
//   600) everything stops sending; the probes wait up to --drain seconds (default 30) for their
//   frames still on the way, then everything closes. A frame not back by then is lost; it enters
//   the round-trip figures with its age at the end, a lower bound of its round trip.
// --serve: for a client window: listens on 127.0.0.1:PORT, takes the first connection and sends
//   it the numbered lines "served0 <seq> fff..." of S bytes (default 40) as fast as the
//   connection takes them, for D seconds, reading and discarding what the window sends; the
//   connection stays open --drain seconds more (default 5) so that the window can take what is
//   on the way.
// --check-log: reads a conversation log or the relay's stdout (one line per shown line) and
//   checks the lines holding "<P><id> <seq>" (P default "probe"; "served" for --serve): per id,
//   every seq once and in order; --expect gives the count sent per id (0, 1, ...), so that the
//   lines never shown count as missing.
//
// --start-delay S: the flood begins S seconds after the connections are made (default 0), so
//   that the target's memory can be sampled at rest; "flood_load: flooding" marks the start.
// Every interval (--report-every, default 10 s) and at the end, a row: probe round trip
// p50/p90/p99/max, probe frames sent/back, and the flood's (or the served lines') rate. --json
// adds a last line with the overall figures as one JSON object. Exit status 0 when every probe
// frame (or every checked line) came back once and in order, 1 otherwise, 2 on bad usage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadkit.h"
#include "chat/frame.h"

namespace {

using namespace LoadKit;

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kFloodChunk = 256 * 1024;
constexpr std::string_view kProbePrefix = "probe";
constexpr std::string_view kServePrefix = "served";

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "flood_load: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void Usage(const std::string &why)
{
    std::fprintf(stderr,
                 "flood_load: %s\nusage: flood_load --target HOST:PORT | --serve PORT | "
                 "--check-log FILE [options] (see the head of flood_load.cpp)\n",
                 why.c_str());
    std::exit(2);
}

struct COptions
{
    std::string m_target;
    std::string m_host = "127.0.0.1";
    int m_port = 0;
    int m_servePort = -1;
    std::string m_checkLog;
    std::string m_prefix;
    std::vector<std::uint64_t> m_expect;
    std::size_t m_flooders = 1;
    std::size_t m_frameSize = SIZE_MAX; // SIZE_MAX: the mode's default
    bool m_flooderReads = true;
    std::size_t m_probes = 1;
    double m_probeIntervalMs = 20;
    double m_seconds = 600;
    double m_drain = -1; // < 0: the mode's default
    double m_reportEvery = 10;
    double m_acceptTimeout = 30;
    double m_startDelay = 0;
    bool m_json = false;
};

// "<prefix><id> <seq>" somewhere in text: id and seq, or false.
bool ParseNumbered(std::string_view text,
                   std::string_view prefix,
                   std::uint64_t &id,
                   std::uint64_t &seq,
                   std::string_view *rest = nullptr)
{
    const std::size_t at = text.find(prefix);
    if (at == std::string_view::npos)
        return false;
    const char *p = text.data() + at + prefix.size();
    const char *end = text.data() + text.size();
    auto r = std::from_chars(p, end, id);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ')
        return false;
    r = std::from_chars(r.ptr + 1, end, seq);
    if (r.ec != std::errc())
        return false;
    if (rest)
        *rest = std::string_view(r.ptr, std::size_t(end - r.ptr));
    return true;
}

// Once-and-in-order bookkeeping of the numbered lines of one sender.
struct CSequence
{
    std::vector<std::uint8_t> m_seen; // times each seq arrived, saturating at 255
    std::uint64_t m_highest = 0;
    bool m_any = false;
    std::uint64_t m_duplicated = 0;
    std::uint64_t m_outOfOrder = 0;
    std::uint64_t m_arrived = 0;

    // true on the first arrival of seq.
    bool Arrive(std::uint64_t seq)
    {
        if (seq >= m_seen.size())
            m_seen.resize(std::max<std::size_t>(seq + 1, m_seen.size() * 2 + 64), 0);
        ++m_arrived;
        if (m_seen[seq] != 0) {
            ++m_duplicated;
            m_seen[seq] = std::uint8_t(std::min(255, m_seen[seq] + 1));
            return false;
        }
        m_seen[seq] = 1;
        if (m_any && seq < m_highest)
            ++m_outOfOrder;
        m_highest = m_any ? std::max(m_highest, seq) : seq;
        m_any = true;
        return true;
    }
    std::uint64_t Missing(std::uint64_t expected) const
    {
        std::uint64_t missing = 0;
        for (std::uint64_t seq = 0; seq < expected; ++seq)
            if (seq >= m_seen.size() || m_seen[seq] == 0)
                ++missing;
        return missing;
    }
};

int Connect(const COptions &o)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(o.m_port));
    if (inet_pton(AF_INET, o.m_host.c_str(), &address.sin_addr) != 1)
        Usage("not an IPv4 address: " + o.m_host);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Die("socket");
    for (int attempt = 0;; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            break;
        if ((errno != EAGAIN && errno != ECONNREFUSED && errno != ETIMEDOUT && errno != EINTR) ||
            attempt > 250)
            Die("connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SetNonBlocking(int fd)
{
    int one = 1;
    ::ioctl(fd, FIONBIO, &one);
}

// Reads and drops what is waiting; false once the connection has ended.
bool Discard(int fd, std::vector<char> &buffer, std::uint64_t &bytes)
{
    for (int round = 0; round < 8; ++round) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            bytes += std::uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

struct CPhase
{
    std::atomic<bool> m_sending{true}; // flooders and probes send; false from the drain on
    std::atomic<bool> m_stop{false};   // everything closes
};

// A flooder: one socket, its own thread, the same frames over and over.
class CFlooder
{
public:
    CFlooder(const COptions &o, CPhase &phase, std::size_t frameSize)
        : m_phase(phase)
        , m_reads(o.m_flooderReads)
        , m_frameBytes(CChat::kFrameHeader + frameSize)
        , m_buffer(kReadChunk)
    {
        const std::size_t frames = std::max<std::size_t>(1, kFloodChunk / m_frameBytes);
        std::string payload = frameSize == 0 ? std::string() : std::string("flood");
        payload.resize(frameSize, 'f');
        m_out.resize(frames * m_frameBytes);
        for (std::size_t i = 0; i < frames; ++i) {
            char *frame = m_out.data() + i * m_frameBytes;
            CChat::WriteFrameLength(std::uint32_t(frameSize), frame);
            std::memcpy(frame + CChat::kFrameHeader, payload.data(), frameSize);
        }
        m_fd = Connect(o);
        SetNonBlocking(m_fd);
    }
    ~CFlooder() { Close(); }

    void Run()
    {
        std::size_t pos = 0;
        while (!m_phase.m_stop.load(std::memory_order_relaxed) && !m_ended) {
            const bool sending = m_phase.m_sending.load(std::memory_order_relaxed);
            pollfd p{m_fd, short((sending ? POLLOUT : 0) | (m_reads ? POLLIN : 0)), 0};
            const int n = ::poll(&p, 1, 50);
            if (n < 0 && errno != EINTR)
                Die("poll");
            if (n <= 0)
                continue;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && m_reads) {
                std::uint64_t got = 0;
                if (!Discard(m_fd, m_buffer, got))
                    End();
                m_received.fetch_add(got, std::memory_order_relaxed);
            }
            if ((p.revents & POLLOUT) && sending) {
                for (int round = 0; round < 16; ++round) {
                    const ssize_t sent =
                        ::send(m_fd, m_out.data() + pos, m_out.size() - pos, MSG_NOSIGNAL);
                    if (sent < 0 && errno == EINTR)
                        continue;
                    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        break;
                    if (sent <= 0) {
                        End();
                        break;
                    }
                    pos = (pos + std::size_t(sent)) % m_out.size();
                    m_sent.fetch_add(std::uint64_t(sent), std::memory_order_relaxed);
                }
            }
            if (!m_reads && (p.revents & (POLLHUP | POLLERR)))
                End();
        }
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::uint64_t SentBytes() const { return m_sent.load(std::memory_order_relaxed); }
    std::uint64_t SentFrames() const { return SentBytes() / m_frameBytes; }
    bool CutOff() const { return m_cutOff.load(); }

private:
    void End()
    {
        m_ended = true;
        if (!m_phase.m_stop.load())
            m_cutOff = true;
    }

    CPhase &m_phase;
    const bool m_reads;
    const std::size_t m_frameBytes;
    std::vector<char> m_out;
    std::vector<char> m_buffer;
    int m_fd = -1;
    bool m_ended = false;
    std::atomic<bool> m_cutOff{false};
    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<std::uint64_t> m_received{0};
};

// A probe: one socket, its own thread; sends a numbered frame every interval and times it back.
class CProbe
{
public:
    CProbe(const COptions &o, CPhase &phase, std::uint32_t id)
        : m_phase(phase)
        , m_id(id)
        , m_intervalNs(std::int64_t(o.m_probeIntervalMs * 1e6))
        , m_buffer(kReadChunk * 2)
    {
        m_fd = Connect(o);
        SetNonBlocking(m_fd);
    }
    ~CProbe()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void Run()
    {
        std::int64_t due = NowNs();
        std::size_t have = 0;
        while (!m_phase.m_stop.load(std::memory_order_relaxed) && !m_ended) {
            const std::int64_t now = NowNs();
            const bool sending = m_phase.m_sending.load(std::memory_order_relaxed);
            if (sending && now >= due) {
                Send(now);
                due += m_intervalNs;
                if (due < now) // fell behind (a stalled send): keep the pace from now on
                    due = now + m_intervalNs;
            }
            if (!sending && Back() >= Sent())
                m_done = true;
            int timeout = sending ? int(std::max<std::int64_t>(0, (due - NowNs()) / 1000000)) : 20;
            pollfd p{m_fd, POLLIN, 0};
            const int n = ::poll(&p, 1, std::min(timeout, 20));
            if (n < 0 && errno != EINTR)
                Die("poll");
            if (n > 0)
                have = Receive(have);
        }
    }

    // Frames not back by the end enter the figures with their age then.
    void Finish()
    {
        const std::int64_t now = NowNs();
        std::lock_guard lock(m_mutex);
        for (std::uint64_t seq = 0; seq < m_sendTimes.size(); ++seq)
            if (seq >= m_sequence.m_seen.size() || m_sequence.m_seen[seq] == 0)
                m_overall.Add(now - m_sendTimes[seq]);
    }

    // The round trips since the last call.
    CHistogram TakeInterval()
    {
        std::lock_guard lock(m_mutex);
        CHistogram interval = m_interval;
        m_interval = CHistogram();
        return interval;
    }
    CHistogram Overall()
    {
        std::lock_guard lock(m_mutex);
        return m_overall;
    }
    CSequence Sequence()
    {
        std::lock_guard lock(m_mutex);
        return m_sequence;
    }
    std::uint64_t Sent() const { return m_sent.load(); }
    std::uint64_t Back() const { return m_back.load(); }
    std::uint64_t ForeignFrames() const { return m_foreign.load(); }
    bool Done() const { return m_done.load(); }
    bool CutOff() const { return m_cutOff.load(); }

private:
    void Send(std::int64_t now)
    {
        const std::uint64_t seq = m_sent.load();
        char frame[96];
        const int size =
            std::snprintf(frame + CChat::kFrameHeader, sizeof frame - CChat::kFrameHeader,
                          "%.*s%u %llu %lld", int(kProbePrefix.size()), kProbePrefix.data(), m_id,
                          static_cast<unsigned long long>(seq), static_cast<long long>(now));
        CChat::WriteFrameLength(std::uint32_t(size), frame);
        {
            std::lock_guard lock(m_mutex);
            m_sendTimes.push_back(now);
        }
        // A probe frame is small and rare: the socket takes it, or waits a moment for room.
        std::size_t pos = 0;
        const std::size_t total = std::size_t(size) + CChat::kFrameHeader;
        while (pos < total && !m_phase.m_stop.load()) {
            const ssize_t n = ::send(m_fd, frame + pos, total - pos, MSG_NOSIGNAL);
            if (n > 0) {
                pos += std::size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            End();
            return;
        }
        m_sent.fetch_add(1);
    }

    // Parses every frame in the stream; have: bytes of an unfinished frame at the buffer's head.
    std::size_t Receive(std::size_t have)
    {
        for (int round = 0; round < 8; ++round) {
            if (m_buffer.size() - have < kReadChunk)
                m_buffer.resize(have + kReadChunk);
            const ssize_t n = ::recv(m_fd, m_buffer.data() + have, m_buffer.size() - have, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return have;
            if (n <= 0) {
                End();
                return have;
            }
            const std::int64_t now = NowNs();
            const std::size_t total = have + std::size_t(n);
            std::size_t pos = 0;
            while (total - pos >= CChat::kFrameHeader) {
                const std::size_t length = CChat::ReadFrameLength(m_buffer.data() + pos);
                if (total - pos - CChat::kFrameHeader < length)
                    break;
                const std::string_view payload(m_buffer.data() + pos + CChat::kFrameHeader, length);
                if (length >= kProbePrefix.size() && length < 96 &&
                    payload.substr(0, kProbePrefix.size()) == kProbePrefix)
                    OwnFrame(payload, now);
                else
                    m_foreign.fetch_add(1, std::memory_order_relaxed);
                pos += CChat::kFrameHeader + length;
            }
            std::memmove(m_buffer.data(), m_buffer.data() + pos, total - pos);
            have = total - pos;
        }
        return have;
    }

    void OwnFrame(std::string_view payload, std::int64_t now)
    {
        std::uint64_t id = 0;
        std::uint64_t seq = 0;
        std::string_view rest;
        if (!ParseNumbered(payload, kProbePrefix, id, seq, &rest))
            return;
        if (id != m_id) {
            m_foreign.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::lock_guard lock(m_mutex);
        if (!m_sequence.Arrive(seq))
            return;
        // The round trip from the time written into the frame, as sent.
        long long sentAt = 0;
        if (rest.size() > 1)
            std::from_chars(rest.data() + 1, rest.data() + rest.size(), sentAt);
        m_interval.Add(now - sentAt);
        m_overall.Add(now - sentAt);
        m_back.fetch_add(1);
    }

    void End()
    {
        m_ended = true;
        if (!m_phase.m_stop.load())
            m_cutOff = true;
    }

    CPhase &m_phase;
    const std::uint32_t m_id;
    const std::int64_t m_intervalNs;
    int m_fd = -1;
    std::vector<char> m_buffer;
    bool m_ended = false;
    std::atomic<bool> m_cutOff{false};
    std::atomic<bool> m_done{false};
    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<std::uint64_t> m_back{0};
    std::atomic<std::uint64_t> m_foreign{0};
    std::mutex m_mutex;
    std::vector<std::int64_t> m_sendTimes;
    CSequence m_sequence;
    CHistogram m_interval;
    CHistogram m_overall;
};

void SleepUntil(std::int64_t ns)
{
    const std::int64_t now = NowNs();
    if (ns > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

int RunTarget(const COptions &o)
{
    const std::size_t frameSize = o.m_frameSize == SIZE_MAX ? 0 : o.m_frameSize;
    const double drain = o.m_drain < 0 ? 30 : o.m_drain;
    CPhase phase;
    // Probes connect first, so that the target knows them before the flood begins.
    std::vector<std::unique_ptr<CProbe>> probes;
    for (std::size_t i = 0; i < o.m_probes; ++i)
        probes.push_back(std::make_unique<CProbe>(o, phase, std::uint32_t(i)));
    std::vector<std::unique_ptr<CFlooder>> flooders;
    for (std::size_t i = 0; i < o.m_flooders; ++i)
        flooders.push_back(std::make_unique<CFlooder>(o, phase, frameSize));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::printf("flood_load: %s, %zu flooder(s) of %zu-byte frames (%s), %zu probe(s) every "
                "%g ms, %g s, drain up to %g s\n",
                o.m_target.c_str(), o.m_flooders, frameSize,
                o.m_flooderReads ? "reading" : "not reading", o.m_probes, o.m_probeIntervalMs,
                o.m_seconds, drain);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.m_startDelay));
    std::printf("flood_load: flooding\n");
    std::printf("%8s %9s %9s %9s %9s %8s %8s %12s %9s\n", "t s", "p50 ms", "p90 ms", "p99 ms",
                "max ms", "sent", "back", "flood fr/s", "MB/s");
    std::fflush(stdout);

    std::vector<std::thread> threads;
    const std::int64_t start = NowNs();
    for (auto &probe : probes)
        threads.emplace_back([&probe] { probe->Run(); });
    for (auto &flooder : flooders)
        threads.emplace_back([&flooder] { flooder->Run(); });

    auto floodTotals = [&] {
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        for (const auto &flooder : flooders) {
            frames += flooder->SentFrames();
            bytes += flooder->SentBytes();
        }
        return std::pair{frames, bytes};
    };
    std::uint64_t lastFrames = 0;
    std::uint64_t lastBytes = 0;
    std::int64_t lastAt = start;
    auto row = [&](std::int64_t now) {
        CHistogram interval;
        std::uint64_t sent = 0;
        std::uint64_t back = 0;
        for (auto &probe : probes) {
            interval.Merge(probe->TakeInterval());
            sent += probe->Sent();
            back += probe->Back();
        }
        const auto [frames, bytes] = floodTotals();
        const double secs = double(now - lastAt) / 1e9;
        std::printf("%8.0f %9.2f %9.2f %9.2f %9.2f %8llu %8llu %12.0f %9.1f\n",
                    double(now - start) / 1e9, interval.PercentileMs(0.5),
                    interval.PercentileMs(0.9), interval.PercentileMs(0.99), interval.MaxMs(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(back),
                    double(frames - lastFrames) / secs, double(bytes - lastBytes) / secs / 1e6);
        std::fflush(stdout);
        lastFrames = frames;
        lastBytes = bytes;
        lastAt = now;
    };

    const auto every = std::int64_t(o.m_reportEvery * 1e9);
    const std::int64_t floodEnd = start + std::int64_t(o.m_seconds * 1e9);
    for (std::int64_t next = start + every; next < floodEnd; next += every) {
        SleepUntil(next);
        row(NowNs());
    }
    SleepUntil(floodEnd);
    phase.m_sending = false;
    const std::int64_t stopped = NowNs();
    const auto [floodFrames, floodBytes] = floodTotals();
    row(stopped);

    const std::int64_t drainEnd = stopped + std::int64_t(drain * 1e9);
    while (NowNs() < drainEnd &&
           !std::all_of(probes.begin(), probes.end(), [](auto &p) { return p->Done(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double drained = double(NowNs() - stopped) / 1e9;
    phase.m_stop = true;
    for (auto &thread : threads)
        thread.join();

    CHistogram overall;
    std::uint64_t sent = 0;
    std::uint64_t back = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t probesCut = 0;
    std::string sentList;
    for (auto &probe : probes) {
        probe->Finish();
        overall.Merge(probe->Overall());
        const CSequence sequence = probe->Sequence();
        sent += probe->Sent();
        back += probe->Back();
        lost += sequence.Missing(probe->Sent());
        duplicated += sequence.m_duplicated;
        outOfOrder += sequence.m_outOfOrder;
        probesCut += probe->CutOff() ? 1 : 0;
        if (!sentList.empty())
            sentList += ',';
        sentList += std::to_string(probe->Sent());
    }
    std::size_t floodersCut = 0;
    for (const auto &flooder : flooders)
        floodersCut += flooder->CutOff() ? 1 : 0;
    const double floodSecs = double(stopped - start) / 1e9;
    const double framesPerS = double(floodFrames) / floodSecs;
    const double mbPerS = double(floodBytes) / floodSecs / 1e6;
    std::printf("overall: probe round trip p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms; "
                "%llu sent, %llu back, %llu lost, %llu duplicated, %llu out of order "
                "(drain %.1f s); flood %.0f frames/s, %.1f MB/s; cut off: %zu flooder(s), "
                "%llu probe(s)\n",
                overall.PercentileMs(0.5), overall.PercentileMs(0.9), overall.PercentileMs(0.99),
                overall.MaxMs(), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(back), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(duplicated),
                static_cast<unsigned long long>(outOfOrder), drained, framesPerS, mbPerS,
                floodersCut, static_cast<unsigned long long>(probesCut));
    if (o.m_json)
        std::printf("{\"mode\": \"target\", \"seconds\": %.3f, \"drain_seconds\": %.3f, "
                    "\"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
                    "\"probe_sent\": [%s], \"sent\": %llu, \"back\": %llu, \"lost\": %llu, "
                    "\"duplicated\": %llu, \"out_of_order\": %llu, \"flood_frames_per_s\": %.1f, "
                    "\"flood_mb_per_s\": %.3f, \"flooders_cut\": %zu, \"probes_cut\": %llu}\n",
                    floodSecs, drained, overall.PercentileMs(0.5), overall.PercentileMs(0.9),
                    overall.PercentileMs(0.99), overall.MaxMs(), sentList.c_str(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(back),
                    static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(duplicated),
                    static_cast<unsigned long long>(outOfOrder), framesPerS, mbPerS, floodersCut,
                    static_cast<unsigned long long>(probesCut));
    return lost == 0 && duplicated == 0 && outOfOrder == 0 && probesCut == 0 ? 0 : 1;
}

int RunServe(const COptions &o)
{
    const std::size_t lineSize = o.m_frameSize == SIZE_MAX ? 40 : o.m_frameSize;
    const double drain = o.m_drain < 0 ? 5 : o.m_drain;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        Die("socket");
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(o.m_servePort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        Die("bind");
    if (::listen(listener, 4) != 0)
        Die("listen");
    std::printf("flood_load: serving on 127.0.0.1:%d\n", o.m_servePort);
    std::fflush(stdout);
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, int(o.m_acceptTimeout * 1000)) != 1) {
        std::fprintf(stderr, "flood_load: nobody connected within %g s\n", o.m_acceptTimeout);
        return 2;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        Die("accept");
    ::close(listener);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::printf("flood_load: connected; serving lines of %zu bytes for %g s, then %g s open\n",
                lineSize, o.m_seconds, drain);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.m_startDelay));
    std::printf("flood_load: flooding\n");
    std::printf("%8s %14s %10s\n", "t s", "lines/s", "MB/s");
    std::fflush(stdout);

    // A chunk of numbered lines; the lines of a chunk count once their last byte is written.
    std::vector<char> out;
    std::vector<std::uint64_t> ends; // offset past each line in out
    std::size_t pos = 0;
    std::uint64_t seq = 0;
    std::uint64_t delivered = 0; // lines wholly written
    std::uint64_t bytes = 0;
    std::uint64_t received = 0;
    std::vector<char> scratch(kReadChunk);
    std::string line;
    auto fill = [&] {
        out.clear();
        ends.clear();
        pos = 0;
        while (out.size() < kFloodChunk) {
            char head[48];
            const int n = std::snprintf(head, sizeof head, "%.*s0 %llu ", int(kServePrefix.size()),
                                        kServePrefix.data(), static_cast<unsigned long long>(seq));
            line.assign(head, std::size_t(n));
            if (line.size() < lineSize)
                line.resize(lineSize, 'f');
            const std::size_t at = out.size();
            out.resize(at + CChat::kFrameHeader + line.size());
            CChat::WriteFrameLength(std::uint32_t(line.size()), out.data() + at);
            std::memcpy(out.data() + at + CChat::kFrameHeader, line.data(), line.size());
            ends.push_back(out.size());
            ++seq;
        }
    };
    std::size_t nextEnd = 0;
    bool ended = false;
    bool cutOff = false;
    const std::int64_t start = NowNs();
    const std::int64_t floodEnd = start + std::int64_t(o.m_seconds * 1e9);
    const auto every = std::int64_t(o.m_reportEvery * 1e9);
    std::int64_t nextReport = start + every;
    std::int64_t lastAt = start;
    std::uint64_t lastLines = 0;
    std::uint64_t lastBytes = 0;
    auto row = [&](std::int64_t now) {
        const double secs = double(now - lastAt) / 1e9;
        std::printf("%8.0f %14.0f %10.1f\n", double(now - start) / 1e9,
                    double(delivered - lastLines) / secs, double(bytes - lastBytes) / secs / 1e6);
        std::fflush(stdout);
        lastAt = now;
        lastLines = delivered;
        lastBytes = bytes;
    };
    fill();
    for (;;) {
        const std::int64_t now = NowNs();
        if (now >= nextReport && now < floodEnd) {
            row(now);
            nextReport += every;
        }
        if (now >= floodEnd || ended)
            break;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR)
            Die("poll");
        if (n <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            if (!Discard(fd, scratch, received))
                ended = cutOff = true;
        if (!(p.revents & POLLOUT) || ended)
            continue;
        for (int round = 0; round < 16; ++round) {
            const ssize_t sent = ::send(fd, out.data() + pos, out.size() - pos, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (sent <= 0) {
                ended = cutOff = true;
                break;
            }
            pos += std::size_t(sent);
            bytes += std::uint64_t(sent);
            while (nextEnd < ends.size() && ends[nextEnd] <= pos) {
                ++delivered;
                ++nextEnd;
            }
            if (pos == out.size()) {
                fill();
                nextEnd = 0;
            }
        }
    }
    const std::int64_t stopped = NowNs();
    row(stopped);
    // The rest of a partly written line is written too, so that the window sees whole frames.
    const auto midLine = [&] {
        return nextEnd < ends.size() && pos > (nextEnd == 0 ? 0 : ends[nextEnd - 1]);
    };
    while (!ended && midLine()) {
        const ssize_t sent = ::send(fd, out.data() + pos, ends[nextEnd] - pos, MSG_NOSIGNAL);
        if (sent > 0) {
            pos += std::size_t(sent);
            bytes += std::uint64_t(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) < 0 && errno != EINTR)
                break;
            if (NowNs() > stopped + std::int64_t(drain * 1e9))
                break;
        } else {
            ended = cutOff = true;
        }
        if (nextEnd < ends.size() && pos >= ends[nextEnd]) {
            ++delivered;
            ++nextEnd;
        }
    }
    const std::int64_t drainEnd = stopped + std::int64_t(drain * 1e9);
    while (!ended && NowNs() < drainEnd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && !Discard(fd, scratch, received))
            ended = true;
    }
    ::close(fd);
    const double secs = double(stopped - start) / 1e9;
    std::printf("overall: %llu lines served in %.1f s, %.0f lines/s, %.1f MB/s%s\n",
                static_cast<unsigned long long>(delivered), secs, double(delivered) / secs,
                double(bytes) / secs / 1e6, cutOff ? "; the window ended the connection" : "");
    if (o.m_json)
        std::printf("{\"mode\": \"serve\", \"seconds\": %.3f, \"lines\": %llu, "
                    "\"lines_per_s\": %.1f, \"mb_per_s\": %.3f, \"cut_off\": %s}\n",
                    secs, static_cast<unsigned long long>(delivered), double(delivered) / secs,
                    double(bytes) / secs / 1e6, cutOff ? "true" : "false");
    return cutOff ? 1 : 0;
}

int RunCheckLog(const COptions &o)
{
    const std::string prefix = o.m_prefix.empty() ? std::string(kProbePrefix) : o.m_prefix;
    std::ifstream in(o.m_checkLog, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "flood_load: cannot read %s\n", o.m_checkLog.c_str());
        return 2;
    }
    std::vector<CSequence> sequences(o.m_expect.size());
    std::string line;
    std::uint64_t lines = 0;
    std::uint64_t foreignIds = 0;
    while (std::getline(in, line)) {
        ++lines;
        std::uint64_t id = 0;
        std::uint64_t seq = 0;
        if (!ParseNumbered(line, prefix, id, seq))
            continue;
        if (id >= sequences.size()) {
            if (!o.m_expect.empty() || id > 4096) {
                ++foreignIds;
                continue;
            }
            sequences.resize(id + 1);
        }
        sequences[id].Arrive(seq);
    }
    std::uint64_t checked = 0;
    std::uint64_t missing = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t outOfOrder = 0;
    for (std::size_t id = 0; id < sequences.size(); ++id) {
        const CSequence &s = sequences[id];
        const std::uint64_t expected =
            id < o.m_expect.size() ? o.m_expect[id] : (s.m_any ? s.m_highest + 1 : 0);
        checked += s.m_arrived;
        missing += s.Missing(expected);
        duplicated += s.m_duplicated;
        outOfOrder += s.m_outOfOrder;
    }
    std::printf("check-log: %s: %llu lines, %llu \"%s\" lines checked, %llu missing, %llu "
                "duplicated, %llu out of order%s\n",
                o.m_checkLog.c_str(), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(checked), prefix.c_str(),
                static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(duplicated),
                static_cast<unsigned long long>(outOfOrder),
                o.m_expect.empty() ? " (no --expect: missing counts gaps only)" : "");
    if (o.m_json)
        std::printf(
            "{\"mode\": \"check-log\", \"lines\": %llu, \"checked\": %llu, "
            "\"missing\": %llu, \"duplicated\": %llu, \"out_of_order\": %llu, "
            "\"unknown_ids\": %llu}\n",
            static_cast<unsigned long long>(lines), static_cast<unsigned long long>(checked),
            static_cast<unsigned long long>(missing), static_cast<unsigned long long>(duplicated),
            static_cast<unsigned long long>(outOfOrder),
            static_cast<unsigned long long>(foreignIds));
    return missing == 0 && duplicated == 0 && outOfOrder == 0 ? 0 : 1;
}

double Number(const char *text, const char *option)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0))
        Usage(std::string(option) + ": not a number: " + text);
    return value;
}

COptions ParseArguments(int argc, char **argv)
{
    COptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            o.m_json = true;
            continue;
        }
        if (i + 1 >= argc)
            Usage(arg + " needs a value, or is unknown");
        const char *value = argv[++i];
        if (arg == "--target") {
            o.m_target = value;
            const std::size_t colon = o.m_target.rfind(':');
            if (colon == std::string::npos)
                Usage("--target: expected HOST:PORT, got " + o.m_target);
            o.m_host = o.m_target.substr(0, colon);
            if (o.m_host == "localhost")
                o.m_host = "127.0.0.1";
            o.m_port = int(Number(o.m_target.c_str() + colon + 1, "--target"));
        } else if (arg == "--serve") {
            o.m_servePort = int(Number(value, "--serve"));
        } else if (arg == "--check-log") {
            o.m_checkLog = value;
        } else if (arg == "--probe-prefix") {
            o.m_prefix = value;
        } else if (arg == "--expect") {
            std::string list = value;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                o.m_expect.push_back(
                    std::uint64_t(Number(list.substr(at, comma - at).c_str(), "--expect")));
                at = comma + 1;
            }
        } else if (arg == "--flooders") {
            o.m_flooders = std::size_t(Number(value, "--flooders"));
        } else if (arg == "--frame-size") {
            o.m_frameSize = std::size_t(Number(value, "--frame-size"));
            if (o.m_frameSize > (1u << 24))
                Usage("--frame-size: at most 16 MiB");
        } else if (arg == "--flooder-reads") {
            if (std::strcmp(value, "yes") != 0 && std::strcmp(value, "no") != 0)
                Usage("--flooder-reads: yes or no");
            o.m_flooderReads = std::strcmp(value, "yes") == 0;
        } else if (arg == "--probes") {
            o.m_probes = std::size_t(Number(value, "--probes"));
        } else if (arg == "--probe-interval") {
            o.m_probeIntervalMs = Number(value, "--probe-interval");
            if (o.m_probeIntervalMs < 1)
                Usage("--probe-interval: at least 1 ms");
        } else if (arg == "--seconds") {
            o.m_seconds = Number(value, "--seconds");
        } else if (arg == "--drain") {
            o.m_drain = Number(value, "--drain");
        } else if (arg == "--report-every") {
            o.m_reportEvery = Number(value, "--report-every");
            if (o.m_reportEvery < 0.1)
                Usage("--report-every: at least 0.1 s");
        } else if (arg == "--start-delay") {
            o.m_startDelay = Number(value, "--start-delay");
        } else if (arg == "--accept-timeout") {
            o.m_acceptTimeout = Number(value, "--accept-timeout");
        } else {
            Usage("unknown option " + arg);
        }
    }
    const int modes =
        int(!o.m_target.empty()) + int(o.m_servePort >= 0) + int(!o.m_checkLog.empty());
    if (modes != 1)
        Usage("give exactly one of --target, --serve, --check-log");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const COptions o = ParseArguments(argc, argv);
    if (!o.m_checkLog.empty())
        return RunCheckLog(o);
    if (o.m_servePort >= 0)
        return RunServe(o);
    return RunTarget(o);
}
