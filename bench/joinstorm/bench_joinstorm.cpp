// The join storm: a palaver-relay of its own carries a chat load (--talkers clients, each
// sending one 100-byte frame --rate times a second) while --joiners clients connect all at once,
// each receiving the room's history first. The room's latency (send to arrival at every talker)
// is measured before the storm and during it, once with --history 0 and once with the history
// asked for, so that what the history adds to a storm of joins shows beside the joins alone.
//
//   bench_joinstorm [--relay PATH] [--history N] [--threads T] [--joiners J] [--talkers C]
//                   [--rate R] [--runs K]
//
// Each run starts a fresh relay on a free loopback port (--log none), lets the load run for
// kWarmup (so the history is full), measures "before" over the kBefore that follow, opens the
// joiners, and measures "during" from then until kDuring later. The storm's length is the time
// until the last joiner has received as many frames as the history holds. Every figure is the
// median of the runs. Talkers and joiners run on threads of their own, so that reading the
// joiners' history never delays the talkers' clock.

#include "bench/loadkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace LoadKit;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kWarmup = 2500 * kMs;
constexpr std::int64_t kBefore = 2000 * kMs;
constexpr std::int64_t kDuring = 2000 * kMs;
constexpr std::size_t kPayload = 100;

struct COptions
{
    std::string m_relay = PALAVER_RELAY;
    std::size_t m_history = 1000;
    unsigned m_threads = 1;
    std::size_t m_joiners = 1000;
    std::size_t m_talkers = 100;
    double m_rate = 5;
    int m_runs = 3;
};

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "bench_joinstorm: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        Die("free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

int Connect(int port, bool blocking)
{
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        Die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A relay of its own, listening once a connection to it succeeds.
pid_t StartRelay(const COptions &options, std::size_t history, int port)
{
    const std::string portText = std::to_string(port);
    const std::string historyText = std::to_string(history);
    const std::string threadsText = std::to_string(options.m_threads);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(options.m_relay.c_str(), options.m_relay.c_str(), "--listen", "127.0.0.1", "--port",
                portText.c_str(), "--log", "none", "--history", historyText.c_str(), "--threads",
                threadsText.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        const int fd = Connect(port, true);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("the relay did not listen");
}

// Frames of one connection: the bytes read and not yet a whole frame.
struct CStream
{
    int m_fd = -1;
    std::vector<char> m_pending;
    std::uint64_t m_frames = 0;

    // Reads what is there; calls frame(payload) for each whole one. false at the end.
    template<typename Frame> bool Read(std::vector<char> &scratch, Frame frame)
    {
        for (;;) {
            const ssize_t got = ::recv(m_fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (got <= 0)
                return false;
            m_pending.insert(m_pending.end(), scratch.data(), scratch.data() + got);
            std::size_t at = 0;
            while (m_pending.size() - at >= 4) {
                const std::size_t size = Get32(m_pending.data() + at);
                if (m_pending.size() - at - 4 < size)
                    break;
                ++m_frames;
                frame(m_pending.data() + at + 4, size);
                at += 4 + size;
            }
            m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(at));
        }
    }
};

struct CResult
{
    double m_p50Before = 0, m_p99Before = 0, m_p99During = 0, m_maxDuring = 0;
    double m_stormMs = 0;
    std::size_t m_joined = 0;
};

double Percentile(std::vector<std::int64_t> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[std::min(values.size() - 1, std::size_t(share * double(values.size())))]) /
           1000.0;
}

CResult RunOnce(const COptions &options, std::size_t history)
{
    const int port = FreePort();
    const pid_t relay = StartRelay(options, history, port);
    std::vector<CStream> talkers(options.m_talkers);
    const int talkPoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < talkers.size(); ++i) {
        talkers[i].m_fd = Connect(port, true);
        if (talkers[i].m_fd < 0)
            Die("connect");
        epoll_event event{EPOLLIN, {}};
        event.data.u64 = i;
        ::epoll_ctl(talkPoll, EPOLL_CTL_ADD, talkers[i].m_fd, &event);
    }
    const std::int64_t start = NowNs();
    const std::int64_t stormAt = start + kWarmup + kBefore;
    const std::int64_t end = stormAt + kDuring;
    std::vector<std::int64_t> before, during;
    std::atomic<std::int64_t> lastHistory{0};
    std::atomic<std::size_t> joined{0};

    std::thread storm([&] {
        while (NowNs() < stormAt)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<CStream> joiners(options.m_joiners);
        for (std::size_t i = 0; i < joiners.size(); ++i) {
            joiners[i].m_fd = Connect(port, false);
            if (joiners[i].m_fd < 0)
                Die("connect a joiner");
            epoll_event event{EPOLLIN, {}};
            event.data.u64 = i;
            ::epoll_ctl(poll, EPOLL_CTL_ADD, joiners[i].m_fd, &event);
        }
        std::vector<char> scratch(256 * 1024);
        std::vector<epoll_event> events(256);
        std::size_t complete = 0;
        // Past the load's end only while some joiner still waits for its history.
        while (NowNs() < end ||
               (history > 0 && complete < joiners.size() && NowNs() < end + kDuring)) {
            const int n = ::epoll_wait(poll, events.data(), int(events.size()), 10);
            for (int e = 0; e < n; ++e) {
                CStream &joiner = joiners[events[std::size_t(e)].data.u64];
                const std::uint64_t had = joiner.m_frames;
                if (!joiner.Read(scratch, [](const char *, std::size_t) {}))
                    ::epoll_ctl(poll, EPOLL_CTL_DEL, joiner.m_fd, nullptr);
                if (history > 0 && had < history && joiner.m_frames >= history) {
                    ++complete;
                    lastHistory = NowNs();
                }
            }
        }
        joined = complete;
        for (auto &joiner : joiners)
            ::close(joiner.m_fd);
        ::close(poll);
    });

    // Each talker sends every 1/rate s, the talkers' phases spread over that period.
    const auto period = std::int64_t(1e9 / options.m_rate);
    std::vector<std::int64_t> due(talkers.size());
    for (std::size_t i = 0; i < due.size(); ++i)
        due[i] = start + std::int64_t(i) * period / std::int64_t(due.size());
    std::vector<char> scratch(256 * 1024);
    std::vector<epoll_event> events(256);
    std::vector<char> frame(4 + kPayload, 'f');
    Put32(frame.data(), kPayload);
    std::uint64_t sequence = 0;
    for (std::int64_t now = NowNs(); now < end; now = NowNs()) {
        const int n = ::epoll_wait(talkPoll, events.data(), int(events.size()), 1);
        for (int e = 0; e < n; ++e) {
            CStream &talker = talkers[events[std::size_t(e)].data.u64];
            talker.Read(scratch, [&](const char *payload, std::size_t size) {
                if (size < 16)
                    return;
                const std::int64_t arrived = NowNs();
                const std::int64_t latency = arrived - std::int64_t(Get64(payload + 8));
                if (arrived >= start + kWarmup && arrived < stormAt)
                    before.push_back(latency);
                else if (arrived >= stormAt && arrived < end)
                    during.push_back(latency);
            });
        }
        now = NowNs();
        for (std::size_t i = 0; i < talkers.size(); ++i) {
            if (due[i] > now)
                continue;
            Put64(frame.data() + 4, ++sequence);
            Put64(frame.data() + 12, std::uint64_t(now));
            if (::send(talkers[i].m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                ssize_t(frame.size()))
                Die("send");
            due[i] += period;
        }
    }
    storm.join();
    for (auto &talker : talkers)
        ::close(talker.m_fd);
    ::close(talkPoll);
    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);

    CResult result;
    result.m_p50Before = Percentile(before, 0.5);
    result.m_p99Before = Percentile(before, 0.99);
    result.m_p99During = Percentile(during, 0.99);
    result.m_maxDuring = Percentile(during, 1.0);
    result.m_joined = joined;
    if (history > 0 && lastHistory > 0)
        result.m_stormMs = double(lastHistory - stormAt) / 1e6;
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

COptions Parse(int argc, char **argv)
{
    COptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--relay")
            options.m_relay = value;
        else if (name == "--history")
            options.m_history = std::strtoull(value, nullptr, 10);
        else if (name == "--threads")
            options.m_threads = unsigned(std::strtoul(value, nullptr, 10));
        else if (name == "--joiners")
            options.m_joiners = std::strtoull(value, nullptr, 10);
        else if (name == "--talkers")
            options.m_talkers = std::strtoull(value, nullptr, 10);
        else if (name == "--rate")
            options.m_rate = std::strtod(value, nullptr);
        else if (name == "--runs")
            options.m_runs = std::max(1, std::atoi(value));
        else {
            std::fprintf(stderr, "bench_joinstorm: unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    const COptions options = Parse(argc, argv);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("Join storm: %zu talkers at %.0f frames/s each, %zu joiners at once, "
                "--threads %u; median of %d runs. Latency in µs.\n\n",
                options.m_talkers, options.m_rate, options.m_joiners, options.m_threads,
                options.m_runs);
    std::printf("| --history | p50 before | p99 before | p99 during | max during | "
                "last joiner's history ms | joiners with their history |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::size_t history : {std::size_t(0), options.m_history}) {
        std::vector<double> p50, p99, p99During, maxDuring, storm, joined;
        for (int run = 0; run < options.m_runs; ++run) {
            const CResult r = RunOnce(options, history);
            p50.push_back(r.m_p50Before);
            p99.push_back(r.m_p99Before);
            p99During.push_back(r.m_p99During);
            maxDuring.push_back(r.m_maxDuring);
            storm.push_back(r.m_stormMs);
            joined.push_back(double(r.m_joined));
        }
        std::printf("| %zu | %.0f | %.0f | %.0f | %.0f | %s | %s |\n", history, Median(p50),
                    Median(p99), Median(p99During), Median(maxDuring),
                    history ? std::to_string(int(Median(storm))).c_str() : "–",
                    history ? std::to_string(int(Median(joined))).c_str() : "–");
        std::fflush(stdout);
    }
    return 0;
}
