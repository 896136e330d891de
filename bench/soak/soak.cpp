// Soak test of palaver-relay: one relay, many loopback clients for a set time.
//
//   soak [--seconds S] [--clients N] [--relay PATH] [--max-frame BYTES] [--rate FRAMES]
//
// Defaults: 600 s, 1000 clients, frames up to 64 KiB (the relay's --max-frame), 200 frames a
// second sent in all. One reference client stays connected and reads everything; the other
// well-behaved clients send frames of random sizes up to the bound, and now and then
// disconnect and come back as a new connection. A few clients stop reading (the relay must
// cut them off at its queue bound), a few send headers over the bound (it must cut off only
// them). Checks continuously that every session of a well-behaved client receives a gap-free
// run of the reference client's stream, its own frames included, in the same order; at the
// end, that the reference received every frame a client still connected sent. Reports the
// relay's resident memory at start, peak and end, and the descriptors it has open at the end
// (its listening socket and standard streams only, once every client has gone).
// Exit status 1 on any violation.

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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/loadkit.h"
#include "chat/frame.h"

#ifndef PALAVER_RELAY
#define PALAVER_RELAY "palaver-relay"
#endif

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { Reference, Good, Stalled, Garbage };

// What one session received, checked against the reference as the reference catches up.
struct CCheck
{
    int m_id = 0;
    std::uint64_t m_session = 0;
    std::deque<std::uint64_t> m_pending; // received, not yet found in the reference
    std::int64_t m_last = -1;            // reference index of the last checked frame
    std::vector<std::uint64_t> m_ownSent;
    std::size_t m_ownSeen = 0;
};

struct CConn
{
    Kind m_kind = Kind::Good;
    int m_id = 0;
    int m_fd = -1;
    std::uint64_t m_session = 0;
    std::vector<char> m_in;
    std::string m_out; // bytes still to send
    std::uint64_t m_nextSeq = 0;
    std::shared_ptr<CCheck> m_check;
    Clock::time_point m_reconnectAt{};
    bool m_cutOff = false;
};

std::uint64_t Key(int id, std::uint64_t session, std::uint64_t seq)
{
    return std::uint64_t(id) << 44 | (session & 0xfff) << 32 | seq;
}

long RssKiB(pid_t pid)
{
    return LoadKit::RssKiB(std::to_string(pid));
}

int OpenFds(pid_t pid, int *sockets)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int count = 0;
    *sockets = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++count;
        char target[256] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:", 7) == 0)
            ++*sockets;
    }
    closedir(d);
    return count;
}

std::uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int ConnectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void AppendFrame(std::string &out, const std::string &payload)
{
    char header[CChat::kFrameHeader];
    CChat::WriteFrameLength(std::uint32_t(payload.size()), header);
    out.append(header, sizeof header);
    out += payload;
}

// The clients that stop reading and those that send over-long headers, after the reference.
constexpr int kStalled = 5;
constexpr int kGarbage = 5;

struct COptions
{
    double m_seconds = 600;
    int m_clients = 1000;
    std::size_t m_maxFrame = 64 * 1024;
    double m_rate = 200;
    std::string m_relayPath = PALAVER_RELAY;
};

COptions ParseOptions(int argc, char **argv)
{
    COptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            o.m_seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--clients"))
            o.m_clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--relay"))
            o.m_relayPath = argv[i + 1];
        else if (!std::strcmp(argv[i], "--max-frame"))
            o.m_maxFrame = std::size_t(std::atol(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rate"))
            o.m_rate = std::atof(argv[i + 1]);
    }
    return o;
}

// What the soak counted and measured.
struct CResult
{
    std::uint64_t m_violations = 0;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_sentFrames = 0;
    std::uint64_t m_reconnects = 0;
    std::uint64_t m_cutOffs = 0;
    std::uint64_t m_unseen = 0;
    long m_rssStart = 0;
    long m_rssAfterMinute = 0;
    long m_rssPeak = 0;
    long m_rssLoaded = 0;
    long m_rssEnd = 0;
    int m_fds = 0;
    int m_sockets = 0;
    int m_status = 0;
};

// Starts the relay on port and waits until it listens; its pid, or -1 when it never does.
pid_t StartRelay(const COptions &o, std::uint16_t port)
{
    const std::size_t maxQueue = 4 * 1024 * 1024;
    const pid_t relay = fork();
    if (relay == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        const std::string p = std::to_string(port), f = std::to_string(o.m_maxFrame),
                          q = std::to_string(maxQueue);
        execl(o.m_relayPath.c_str(), o.m_relayPath.c_str(), "--port", p.c_str(), "--max-frame",
              f.c_str(), "--max-queue", q.c_str(), (char *)nullptr);
        std::perror("exec palaver-relay");
        _exit(127);
    }
    int probe = -1;
    for (int i = 0; i < 500 && probe < 0; ++i) {
        probe = ConnectTo(port);
        if (probe < 0)
            usleep(10000);
    }
    if (probe < 0) {
        std::fprintf(stderr, "soak: the relay does not listen on %u\n", unsigned(port));
        kill(relay, SIGTERM);
        return -1;
    }
    ::close(probe);
    return relay;
}

// The clients against the relay for the set time, the settling and the final checks, and the
// relay's end. Returns 0, or 2 when a client cannot connect.
int Run(const COptions &o, pid_t relay, std::uint16_t port, CResult &r)
{
    const double seconds = o.m_seconds;
    const int clients = o.m_clients;
    const std::size_t maxFrame = o.m_maxFrame;
    const double rate = o.m_rate;
    std::mt19937_64 random(12345);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<CConn>> conns;
    std::unordered_map<int, CConn *> byFd;
    std::unordered_map<std::uint64_t, std::int64_t> index; // frame key -> reference index
    std::int64_t referenced = 0;
    std::uint64_t &violations = r.m_violations, &delivered = r.m_delivered,
                  &sentFrames = r.m_sentFrames, &reconnects = r.m_reconnects,
                  &cutOffs = r.m_cutOffs;
    auto violation = [&](const char *what, const auto &c) {
        if (++violations <= 20)
            std::fprintf(stderr, "soak: client %d session %llu: %s\n", c.m_id,
                         (unsigned long long)c.m_session, what);
    };
    std::vector<std::shared_ptr<CCheck>> retired; // sessions that ended, still to be checked
    // Checks what the reference can place; the rest waits for it.
    auto check = [&](CCheck &k) {
        while (!k.m_pending.empty()) {
            const std::uint64_t key = k.m_pending.front();
            const auto found = index.find(key);
            if (found == index.end())
                return;
            k.m_pending.pop_front();
            if (k.m_last >= 0 && found->second != k.m_last + 1)
                violation("a gap or a change of order against the reference", k);
            k.m_last = found->second;
            if (int(key >> 44) == k.m_id && ((key >> 32) & 0xfff) == (k.m_session & 0xfff)) {
                if (k.m_ownSeen >= k.m_ownSent.size() || k.m_ownSent[k.m_ownSeen] != key)
                    violation("its own frame came back out of order", k);
                ++k.m_ownSeen;
            }
        }
    };

    auto open = [&](CConn &c) {
        c.m_fd = ConnectTo(port);
        if (c.m_fd < 0)
            return false;
        ++c.m_session;
        c.m_in.clear();
        c.m_out.clear();
        c.m_check = std::make_shared<CCheck>();
        c.m_check->m_id = c.m_id;
        c.m_check->m_session = c.m_session;
        c.m_cutOff = false;
        if (c.m_kind == Kind::Stalled) {
            const int small = 4096;
            ::setsockopt(c.m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        epoll_event e{};
        e.events = c.m_kind == Kind::Stalled ? EPOLLRDHUP : EPOLLIN;
        e.data.fd = c.m_fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.m_fd, &e);
        byFd[c.m_fd] = &c;
        if (c.m_kind == Kind::Garbage) {
            // A header over the bound, then bytes that never make a frame.
            AppendFrame(c.m_out, std::string());
            const auto over = std::uint32_t(maxFrame + 1 + random() % 1000);
            std::memcpy(c.m_out.data(), &over, 4);
            c.m_out += "garbage";
        }
        return true;
    };
    auto close = [&](CConn &c) {
        if (c.m_fd < 0)
            return;
        epoll_ctl(epoll, EPOLL_CTL_DEL, c.m_fd, nullptr);
        byFd.erase(c.m_fd);
        if (c.m_check && c.m_kind == Kind::Good)
            retired.push_back(c.m_check);
        ::close(c.m_fd);
        c.m_fd = -1;
    };

    const int stalled = kStalled, garbage = kGarbage;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<CConn>();
        c->m_id = i;
        c->m_kind = i == 0                   ? Kind::Reference
                    : i <= stalled           ? Kind::Stalled
                    : i <= stalled + garbage ? Kind::Garbage
                                             : Kind::Good;
        if (!open(*c)) {
            std::fprintf(stderr, "soak: client %d cannot connect\n", i);
            kill(relay, SIGTERM);
            return 2;
        }
        conns.push_back(std::move(c));
    }
    usleep(500000);
    long &rssPeak = r.m_rssPeak, &rssAfterMinute = r.m_rssAfterMinute;
    r.m_rssStart = rssPeak = RssKiB(relay);

    // Frames carry their key in the first 8 bytes; sizes mostly small, a few up to the bound.
    auto payload = [&](std::uint64_t key) {
        std::size_t size = 8 + random() % 512;
        if (random() % 50 == 0)
            size = 8 + random() % (maxFrame - 8 + 1);
        std::string p(size, char('a' + key % 26));
        std::memcpy(p.data(), &key, 8);
        return p;
    };

    auto handleFrame = [&](CConn &c, const char *data, std::size_t size) {
        ++delivered;
        if (size < 8) {
            violation("a frame shorter than its key", c);
            return;
        }
        std::uint64_t key;
        std::memcpy(&key, data, 8);
        if (c.m_kind == Kind::Reference) {
            if (!index.emplace(key, referenced).second)
                violation("the reference received a frame twice", c);
            ++referenced;
            return;
        }
        c.m_check->m_pending.push_back(key);
    };

    auto readFrom = [&](CConn &c) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(c.m_fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got <= 0) {
                c.m_cutOff = true;
                return;
            }
            c.m_in.insert(c.m_in.end(), buffer, buffer + got);
        }
        std::size_t pos = 0;
        while (c.m_in.size() - pos >= CChat::kFrameHeader) {
            const std::size_t n = CChat::ReadFrameLength(c.m_in.data() + pos);
            if (c.m_in.size() - pos - CChat::kFrameHeader < n)
                break;
            handleFrame(c, c.m_in.data() + pos + CChat::kFrameHeader, n);
            pos += CChat::kFrameHeader + n;
        }
        c.m_in.erase(c.m_in.begin(), c.m_in.begin() + std::ptrdiff_t(pos));
    };

    auto flush = [&](CConn &c) {
        while (!c.m_out.empty() && c.m_fd >= 0) {
            const ssize_t sent = ::send(c.m_fd, c.m_out.data(), c.m_out.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                c.m_cutOff = true;
                return;
            }
            c.m_out.erase(0, std::size_t(sent));
        }
    };

    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(std::int64_t(seconds * 1000));
    auto nextSend = start;
    auto nextSample = start + std::chrono::seconds(1);
    auto nextReport = start + std::chrono::seconds(60);
    const auto sendStep = std::chrono::nanoseconds(std::int64_t(1e9 / rate));
    const auto disconnectStep =
        std::chrono::microseconds(120000000 / (clients - 1 - stalled - garbage));
    auto nextDisconnect = start + disconnectStep;
    std::vector<epoll_event> events(2048);
    while (Clock::now() < end) {
        const int ready = epoll_wait(epoll, events.data(), int(events.size()), 5);
        for (int i = 0; i < ready; ++i) {
            const auto found = byFd.find(events[std::size_t(i)].data.fd);
            if (found == byFd.end())
                continue;
            CConn &c = *found->second;
            if (c.m_kind == Kind::Stalled) {
                c.m_cutOff = true; // it reads nothing: only its end is seen
                continue;
            }
            readFrom(c);
        }
        const auto now = Clock::now();
        // Senders: random well-behaved clients at the given total rate.
        while (nextSend <= now) {
            nextSend += sendStep;
            CConn &c = *conns[std::size_t(1 + stalled + garbage) +
                              random() % std::size_t(clients - 1 - stalled - garbage)];
            if (c.m_fd < 0 || c.m_cutOff)
                continue;
            const std::uint64_t key = Key(c.m_id, c.m_session, c.m_nextSeq++);
            AppendFrame(c.m_out, payload(key));
            c.m_check->m_ownSent.push_back(key);
            ++sentFrames;
            flush(c);
        }
        for (auto &conn : conns) {
            CConn &c = *conn;
            if (c.m_fd >= 0 && !c.m_out.empty())
                flush(c);
            if (c.m_fd >= 0 && c.m_cutOff) {
                if (c.m_kind == Kind::Good || c.m_kind == Kind::Reference)
                    violation("a well-behaved client was cut off", c);
                else
                    ++cutOffs;
                close(c);
                c.m_reconnectAt = now + std::chrono::milliseconds(200 + random() % 800);
            }
            if (c.m_fd < 0 && now >= c.m_reconnectAt && c.m_kind != Kind::Reference) {
                if (open(c))
                    ++reconnects;
            }
        }
        // Random disconnects of well-behaved clients: about one per client every two minutes.
        if (now >= nextDisconnect) {
            nextDisconnect += disconnectStep;
            CConn &c = *conns[std::size_t(1 + stalled + garbage) +
                              random() % std::size_t(clients - 1 - stalled - garbage)];
            if (c.m_fd >= 0) {
                close(c);
                c.m_reconnectAt = now + std::chrono::milliseconds(random() % 2000);
            }
        }
        if (now >= nextSample) {
            nextSample += std::chrono::seconds(1);
            for (auto &conn : conns)
                if (conn->m_fd >= 0 && conn->m_kind == Kind::Good)
                    check(*conn->m_check);
            std::vector<std::shared_ptr<CCheck>> open;
            for (auto &k : retired) {
                check(*k);
                if (!k->m_pending.empty())
                    open.push_back(k);
            }
            retired.swap(open);
            const long rss = RssKiB(relay);
            rssPeak = std::max(rssPeak, rss);
            if (rssAfterMinute == 0 && now - start >= std::chrono::seconds(60))
                rssAfterMinute = rss;
        }
        if (now >= nextReport) {
            nextReport += std::chrono::seconds(60);
            std::fprintf(stderr, "soak: %.0f s, %llu frames sent, %llu delivered, relay %ld KiB\n",
                         std::chrono::duration<double>(now - start).count(),
                         (unsigned long long)sentFrames, (unsigned long long)delivered,
                         RssKiB(relay));
        }
    }

    // Let everything in flight arrive, then check the reference has every frame that a
    // client still connected wrote.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < settle) {
        const int ready = epoll_wait(epoll, events.data(), int(events.size()), 20);
        if (ready <= 0)
            break;
        for (int i = 0; i < ready; ++i) {
            const auto found = byFd.find(events[std::size_t(i)].data.fd);
            if (found != byFd.end() && found->second->m_kind != Kind::Stalled)
                readFrom(*found->second);
        }
    }
    std::uint64_t &unseen = r.m_unseen;
    for (auto &conn : conns) {
        CConn &c = *conn;
        if (c.m_kind != Kind::Good || c.m_fd < 0)
            continue;
        check(*c.m_check);
        if (c.m_check->m_pending.size())
            violation("received frames the reference never did", c);
        if (c.m_cutOff || !c.m_out.empty())
            continue;
        for (const std::uint64_t key : c.m_check->m_ownSent)
            unseen += index.count(key) == 0;
        if (c.m_check->m_ownSeen != c.m_check->m_ownSent.size())
            violation("its own frames did not all come back", c);
    }
    for (auto &k : retired) {
        check(*k);
        if (!k->m_pending.empty())
            violation("received frames the reference never did", *k);
    }
    if (unseen)
        std::fprintf(stderr, "soak: %llu frames written by connected clients never relayed\n",
                     (unsigned long long)unseen);
    r.m_rssLoaded = RssKiB(relay);
    for (auto &conn : conns)
        close(*conn);
    usleep(2000000);
    r.m_rssEnd = RssKiB(relay);
    r.m_fds = OpenFds(relay, &r.m_sockets);
    kill(relay, SIGTERM);
    waitpid(relay, &r.m_status, 0);
    return 0;
}

void Report(const COptions &o, const CResult &r)
{
    std::printf("soak: %d clients (%d stop reading, %d send over-long headers), %.0f s\n",
                o.m_clients, kStalled, kGarbage, o.m_seconds);
    std::printf(
        "frames sent %llu, frames delivered %llu, reconnects %llu, misbehaving cut off %llu\n",
        (unsigned long long)r.m_sentFrames, (unsigned long long)r.m_delivered,
        (unsigned long long)r.m_reconnects, (unsigned long long)r.m_cutOffs);
    std::printf(
        "relay RSS: start %ld KiB, after 1 min %ld KiB, peak %ld KiB, loaded at end %ld KiB, "
        "all clients gone %ld KiB\n",
        r.m_rssStart, r.m_rssAfterMinute, r.m_rssPeak, r.m_rssLoaded, r.m_rssEnd);
    std::printf("relay descriptors at end: %d open, %d of them sockets (the listener)\n", r.m_fds,
                r.m_sockets);
    std::printf("relay exit: %s %d\n", WIFEXITED(r.m_status) ? "status" : "signal",
                WIFEXITED(r.m_status) ? WEXITSTATUS(r.m_status) : WTERMSIG(r.m_status));
    std::printf("violations %llu, unrelayed frames %llu\n", (unsigned long long)r.m_violations,
                (unsigned long long)r.m_unseen);
}

} // namespace

int main(int argc, char **argv)
{
    const COptions options = ParseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const rlimit files{8192, 8192};
    setrlimit(RLIMIT_NOFILE, &files);

    const std::uint16_t port = FreePort();
    const pid_t relay = StartRelay(options, port);
    if (relay < 0)
        return 2;
    CResult r;
    if (const int status = Run(options, relay, port, r))
        return status;
    Report(options, r);
    return r.m_violations || r.m_unseen || r.m_sockets != 1 || !WIFEXITED(r.m_status) ||
                   WEXITSTATUS(r.m_status) != 0
               ? 1
               : 0;
}
