// A server window under a flood: a server document opened through its template in an
// offscreen QApplication, 100 loopback clients sending numbered lines as fast as the server
// relays them: each client keeps at most --window of its own lines on the way, sent but not
// yet relayed back to it (its reader parses every frame it gets). Measures, on the user-interface
// thread, the longest stall of the event loop (the lateness of a 1 ms timer), the lines
// shown per second, the memory the conversation takes per 100 000 lines, and checks that
// every line each client sent is shown once, in the order that client sent it.
//
//   bench_uiflood [--seconds S] [--clients N] [--size BYTES] [--rate LINES] [--window LINES]
//                 [--drain S] [--scrollback LINES] [--log FOLDER]
//
// Defaults: 30 s of flooding, 100 clients, lines of about 40 bytes, each client as fast as
// the relay allows with a window of 64 lines (--rate: lines per second per client instead,
// --window 0: no window, as fast as the client's socket takes them), at most 120 s of
// catching up after the flood, the window's default scrollback bound (--scrollback 0: none) and
// no conversation log (--log: into that folder). Exit status 1 when a line is doubled or out of
// order, or, once the window has caught up, missing.

#include "bench/loadkit.h"
#include "conversation/dlgserver.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "framework/doctemplate.h"
#include "quoin/allocator.h"
#include "res/settings.h"
#include "shell/childframe.h"
#include "tests/support/modal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using LoadKit::RssKiB;

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One client: a sender that writes numbered frames until told to stop (whole frames only,
// counted once fully written) and a reader that drains the relayed copies.
struct CClient
{
    int m_fd = -1;
    std::atomic<std::uint64_t> m_sent{0};
    // The client's own lines relayed back to it so far.
    std::atomic<std::uint64_t> m_echoed{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_done{false};
    std::thread m_sender;
    std::thread m_reader;
};

constexpr int kFramesPerSend = 16;

// Opens the window for good: a sender waiting for echoes goes on (and sees its stop flag).
void Release(CClient &client)
{
    client.m_echoed += std::uint64_t(1) << 40;
    client.m_echoed.notify_one();
}

void SendLoop(CClient &client,
              int id,
              std::size_t size,
              double rate,
              std::uint64_t window,
              const std::atomic<bool> &stop)
{
    std::string batch;
    std::uint64_t seq = 0;
    const std::uint64_t perSend =
        window > 0 ? std::min<std::uint64_t>(kFramesPerSend, window) : kFramesPerSend;
    const auto start = Clock::now();
    while (!stop) {
        if (window > 0) {
            const std::uint64_t echoed = client.m_echoed.load();
            if (seq + perSend > echoed + window) {
                // Woken by the reader's echoes, or by Release when the flood is over.
                client.m_echoed.wait(echoed);
                continue;
            }
        }
        if (rate > 0) {
            const auto due =
                start + std::chrono::microseconds(std::int64_t(double(seq) * 1e6 / rate));
            if (due > Clock::now()) {
                std::this_thread::sleep_until(
                    std::min(due, Clock::now() + std::chrono::milliseconds(20)));
                continue;
            }
        }
        // A few frames per send call, as a busy client's stream would carry them.
        batch.clear();
        for (std::uint64_t i = 0; i < perSend; ++i) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely on "c" + std::string.
            std::string text(1, 'c');
            text += std::to_string(id);
            text += ' ';
            text += std::to_string(seq + i);
            text += ' ';
            text.resize(std::max(size, text.size()), 'x');
            const auto n = std::uint32_t(text.size());
            const char header[4] = {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff),
                                    char(n >> 24)};
            batch.append(header, 4);
            batch += text;
        }
        std::size_t done = 0;
        while (done < batch.size()) {
            const ssize_t sent =
                ::send(client.m_fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                client.m_failed = true;
                client.m_done = true;
                return;
            }
            done += std::size_t(sent);
        }
        seq += perSend;
        client.m_sent = seq;
    }
    client.m_done = true;
}

// Drains what the server relays and counts the client's own lines among them, so that
// its sender knows how many of its lines are still on the way.
void ReadLoop(CClient &client, int id, const std::atomic<bool> &quit)
{
    std::string mine(1, 'c');
    mine += std::to_string(id);
    mine += ' ';
    std::vector<char> buffer(256 * 1024);
    std::size_t held = 0;
    while (!quit) {
        pollfd p{client.m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (held == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t got = ::recv(client.m_fd, buffer.data() + held, buffer.size() - held, 0);
        if (got <= 0) {
            client.m_failed = true;
            break;
        }
        held += std::size_t(got);
        std::size_t at = 0;
        std::uint64_t echoes = 0;
        while (held - at >= 4) {
            const auto *h = reinterpret_cast<const unsigned char *>(buffer.data() + at);
            const std::size_t n = h[0] | h[1] << 8 | h[2] << 16 | std::size_t(h[3]) << 24;
            if (held - at - 4 < n)
                break;
            if (n >= mine.size() &&
                std::memcmp(buffer.data() + at + 4, mine.data(), mine.size()) == 0)
                ++echoes;
            at += 4 + n;
        }
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
        if (echoes) {
            client.m_echoed += echoes;
            client.m_echoed.notify_one();
        }
    }
    Release(client);
}

struct COptions
{
    double m_seconds = 30;
    int m_clients = 100;
    std::size_t m_size = 40;
    double m_rate = 0;
    std::uint64_t m_window = 64;
    double m_drainLimit = 120;
    long m_scrollback = -1;
    const char *m_logFolder = nullptr;
};

COptions ParseOptions(int argc, char **argv)
{
    COptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            o.m_seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--clients"))
            o.m_clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--size"))
            o.m_size = std::size_t(std::atol(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rate"))
            o.m_rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--window"))
            o.m_window = std::uint64_t(std::atoll(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--drain"))
            o.m_drainLimit = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--scrollback"))
            o.m_scrollback = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--log"))
            o.m_logFolder = argv[i + 1];
    }
    return o;
}

// What a flood measured.
struct CResult
{
    double m_floodSeconds = 0;
    double m_drainSeconds = 0;
    std::uint64_t m_sent = 0;
    std::uint64_t m_shownDuringFlood = 0;
    std::uint64_t m_linesShown = 0;
    bool m_caughtUp = false;
    qint64 m_floodStallUs = 0;
    qint64 m_drainStallUs = 0;
    long m_rssStart = 0;
    long m_rssEnd = 0;
    int m_failed = 0;
    int m_paragraphs = 0;
    int m_bound = 0;
    // The order check over the lines the view holds.
    std::uint64_t m_lines = 0;
    std::uint64_t m_wrong = 0;
    std::uint64_t m_missing = 0;
};

// Every client's lines that the view still holds, once each and in its order; when the
// bound cut the oldest (cut), a client's first line held may be any.
void CheckOrder(QTextDocument *text,
                const std::vector<std::unique_ptr<CClient>> &crowd,
                bool cut,
                CResult &result)
{
    const int clients = int(crowd.size());
    constexpr std::uint64_t kUnseen = ~std::uint64_t(0);
    std::vector<std::uint64_t> next(std::size_t(clients), cut ? kUnseen : 0);
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
        const QString line = block.text();
        const int mark = line.indexOf(QLatin1String(">c"));
        if (mark < 0)
            continue;
        const QStringList parts = line.mid(mark + 2).split(QLatin1Char(' '));
        if (parts.size() < 2) {
            ++result.m_wrong;
            continue;
        }
        const int id = parts[0].toInt();
        const std::uint64_t seq = parts[1].toULongLong();
        if (id < 0 || id >= clients ||
            (seq != next[std::size_t(id)] && next[std::size_t(id)] != kUnseen))
            ++result.m_wrong;
        if (id >= 0 && id < clients)
            next[std::size_t(id)] = seq + 1;
        ++result.m_lines;
    }
    for (int i = 0; i < clients; ++i)
        result.m_missing += crowd[std::size_t(i)]->m_sent -
                            std::min(crowd[std::size_t(i)]->m_sent.load(),
                                     next[std::size_t(i)] == kUnseen ? 0 : next[std::size_t(i)]);
}

// Opens the server window, floods it, lets it catch up and checks what it shows. Returns 0, or
// 2 when the window or a client could not be set up.
int Run(QApplication &app, const COptions &o, CResult &result)
{
    const int clients = o.m_clients;
    auto serverTemplate = CDocTemplate::Make<CPalaverDocServer, CChildFrame, CPalaverView>(128);
    PalaverTest::OnNextModal<CDlgServer>([](CDlgServer *dlg) {
        dlg->PortEdit()->setText(QStringLiteral("0"));
        dlg->accept();
    });
    auto *server = static_cast<CPalaverDocServer *>(serverTemplate->OpenDocumentFile());
    if (!server) {
        std::fprintf(stderr, "bench_uiflood: the server window did not open\n");
        return 2;
    }
    QElapsedTimer clock;
    clock.start();
    while (server->GetListeningPort() == 0 && clock.elapsed() < 5000)
        app.processEvents(QEventLoop::AllEvents, 10);
    const std::uint16_t port = server->GetListeningPort();
    if (port == 0) {
        std::fprintf(stderr, "bench_uiflood: the server does not listen\n");
        return 2;
    }
    QTextDocument *text = server->GetView()->document();
    // The size of a window on a desktop, so that lines wrap as they would there.
    server->GetView()->window()->resize(1000, 700);

    // The stall probe: a precise 1 ms timer; the gap between two of its calls beyond 1 ms
    // is time the event loop spent elsewhere.
    qint64 maxStallUs = 0;
    qint64 lastUs = -1;
    bool probing = true;
    QElapsedTimer probeClock;
    probeClock.start();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.nsecsElapsed() / 1000;
        if (lastUs >= 0 && probing)
            maxStallUs = std::max(maxStallUs, now - lastUs - 1000);
        lastUs = now;
    });
    probe.start();

    std::vector<std::unique_ptr<CClient>> crowd;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<CClient>();
        client->m_fd = Connect(port);
        if (client->m_fd < 0) {
            std::fprintf(stderr, "bench_uiflood: client %d cannot connect\n", i);
            return 2;
        }
        crowd.push_back(std::move(client));
    }
    clock.restart();
    while (text->blockCount() < clients + 1 && clock.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 10);
    const int baseBlocks = text->blockCount();
    // Lines, not paragraphs: the view drops the oldest past its bound.
    const std::uint64_t baseLines = server->LinesShown();
    const auto shown = [&] { return server->LinesShown() - baseLines; };
    std::fprintf(stderr, "connected: %d lines in the window, a bound of %d\n", baseBlocks,
                 server->ScrollbackLines());
    result.m_rssStart = RssKiB();

    std::atomic<bool> stop{false};
    std::atomic<bool> quit{false};
    for (int i = 0; i < clients; ++i) {
        crowd[std::size_t(i)]->m_reader =
            std::thread(ReadLoop, std::ref(*crowd[std::size_t(i)]), i, std::cref(quit));
        crowd[std::size_t(i)]->m_sender =
            std::thread(SendLoop, std::ref(*crowd[std::size_t(i)]), i, o.m_size, o.m_rate,
                        o.m_window, std::cref(stop));
    }
    // Measured from the next call of the probe on: starting the threads above kept the
    // loop from turning, and that is the benchmark's time, not the window's.
    maxStallUs = 0;
    lastUs = -1;
    clock.restart();
    const qint64 floodMs = qint64(o.m_seconds * 1000);
    while (clock.elapsed() < floodMs)
        app.processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    for (auto &client : crowd)
        Release(*client);
    result.m_floodStallUs = maxStallUs;
    result.m_floodSeconds = double(clock.elapsed()) / 1000.0;
    result.m_shownDuringFlood = shown();
    // A sender may be blocked in a write the server has not read yet; the loop keeps
    // turning meanwhile, and that wait is no stall of the window.
    for (auto &client : crowd)
        while (client->m_sender.joinable() && !client->m_done)
            app.processEvents(QEventLoop::AllEvents, 10);
    for (auto &client : crowd)
        client->m_sender.join();

    for (auto &client : crowd) {
        result.m_sent += client->m_sent;
        result.m_failed += client->m_failed;
    }
    std::fprintf(stderr, "flood over: %llu lines sent, %llu shown\n",
                 (unsigned long long)result.m_sent, (unsigned long long)result.m_shownDuringFlood);
    // Let the window catch up with every line already sent.
    QElapsedTimer drain;
    drain.start();
    while (shown() < result.m_sent && drain.elapsed() < qint64(o.m_drainLimit * 1000))
        app.processEvents(QEventLoop::AllEvents, 50);
    result.m_drainSeconds = double(drain.elapsed()) / 1000.0;
    result.m_drainStallUs = maxStallUs;
    probing = false;
    result.m_rssEnd = RssKiB();
    result.m_caughtUp = shown() >= result.m_sent;
    result.m_linesShown = shown();

    const bool cut = text->blockCount() <
                     baseBlocks + int(std::min<std::uint64_t>(result.m_linesShown, INT_MAX));
    CheckOrder(text, crowd, cut, result);

    quit = true;
    for (auto &client : crowd) {
        client->m_reader.join();
        ::close(client->m_fd);
    }
    result.m_paragraphs = text->blockCount();
    result.m_bound = server->ScrollbackLines();
    return 0;
}

void Report(const COptions &o, const CResult &r)
{
    std::printf("clients %d, line size %zu bytes, window %llu lines, flood %.1f s\n", o.m_clients,
                o.m_size, (unsigned long long)o.m_window, r.m_floodSeconds);
    std::printf("lines sent            %llu (%.0f per second)\n", (unsigned long long)r.m_sent,
                double(r.m_sent) / r.m_floodSeconds);
    std::printf("lines shown in flood  %llu (%.0f per second)\n",
                (unsigned long long)r.m_shownDuringFlood,
                double(r.m_shownDuringFlood) / r.m_floodSeconds);
    std::printf("catching up after     %.1f s (%s %llu lines shown: %.0f per second overall)\n",
                r.m_drainSeconds, r.m_caughtUp ? "all" : "NOT CAUGHT UP,",
                (unsigned long long)r.m_linesShown,
                double(r.m_linesShown) / (r.m_floodSeconds + r.m_drainSeconds));
    std::printf("view holds            %d paragraphs (bound %d), %llu lines checked\n",
                r.m_paragraphs, r.m_bound, (unsigned long long)r.m_lines);
    std::printf("longest stall         %.1f ms during the flood, %.1f ms overall\n",
                double(r.m_floodStallUs) / 1000.0, double(r.m_drainStallUs) / 1000.0);
    std::printf("memory                %ld KiB -> %ld KiB: %.0f KiB per 100 000 lines held\n",
                r.m_rssStart, r.m_rssEnd,
                r.m_lines ? double(r.m_rssEnd - r.m_rssStart) * 100000.0 / double(r.m_lines) : 0.0);
    std::printf("clients cut off       %d\n", r.m_failed);
    std::printf("order                 %llu lines out of order or malformed, %llu missing\n",
                (unsigned long long)r.m_wrong, (unsigned long long)r.m_missing);
}

} // namespace

int main(int argc, char **argv)
{
    const COptions options = ParseOptions(argc, argv);
    // Settings of the benchmark's own, never the user's.
    QTemporaryDir settingsDir;
    qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());
    // As palaver itself starts.
    Quoin::SetUpAllocator();
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    {
        QSettings settings;
        if (options.m_scrollback >= 0)
            settings.setValue(QLatin1String(Settings::kScrollbackLines), int(options.m_scrollback));
        if (options.m_logFolder)
            settings.setValue(QLatin1String(Settings::kLogFolder),
                              QString::fromLocal8Bit(options.m_logFolder));
    }

    CResult result;
    if (const int status = Run(app, options, result))
        return status;
    Report(options, result);
    return result.m_wrong || (result.m_caughtUp && result.m_missing) ? 1 : 0;
}
