// Message poster under load, side by side with one queued QMetaObject::invokeMethod call per
// value. 1, 2, 4 and 8 threads post values as fast as they can while the main thread runs the
// Qt event loop and takes them, once through one CQPostMessageToUIThread (batches handed to
// OnMessages) and once through a queued call per value to a QObject living on the main thread,
// which does the same bookkeeping per value as OnMessages. Both ways run in the same process,
// one after the other for each row, with the same threads, values and posting time.
//
// Prints, per value type, thread count and way: values posted per second; values taken on the
// main thread per second while the posting lasted (lower when the main thread falls behind and
// the backlog grows); the backlog left when the posting stopped, the largest one seen and the
// time the main thread then took to drain it; for the poster, the batches and the wake-ups per
// batch that carried them; the delay from the post to the bookkeeping (p50, p99, max, in
// microseconds). A closing table gives the ratio poster/invokeMethod of the values taken per
// second while posting: posting faster than the main thread can take is no gain.
//
//   bench_poster [--seconds S] [--threads 1,2,4,8] [--runs N] [--backlog V]
//                [--only poster|invoke]
//
// --seconds is the posting time of each row (default 0.4 s). --runs repeats the whole table
// (default 1), the way that goes first alternating from run to run, and the closing table then
// gives the median (min-max). Posting threads wait while more than V values (default
// 2,000,000) are posted and not yet taken, so a main thread that falls behind cannot make
// memory explode; the "held" column counts those waits. --only measures one way alone (for a
// profiler).

#include "quoin/message.h"
#include "tests/support/wakeups.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Log-linear histogram of delays in nanoseconds: 16 buckets per power of two (within 6.25%).
class CHistogram
{
public:
    void Add(std::int64_t ns)
    {
        const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 1));
        ++m_buckets[Bucket(value)];
        ++m_count;
        m_max = std::max(m_max, value);
    }

    double PercentileUs(double fraction) const
    {
        if (m_count == 0)
            return 0;
        const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(m_count - 1));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            if (seen > rank)
                return static_cast<double>(std::min(Middle(i), m_max)) / 1000.0;
        }
        return MaxUs();
    }

    double MaxUs() const { return static_cast<double>(m_max) / 1000.0; }

private:
    static constexpr int kSubBits = 4;

    static std::size_t Bucket(std::uint64_t value)
    {
        const int high = std::bit_width(value) - 1;
        if (high < kSubBits)
            return value;
        const auto sub = (value >> (high - kSubBits)) & ((1u << kSubBits) - 1);
        return static_cast<std::size_t>((high - kSubBits + 1) << kSubBits) + sub;
    }

    static std::uint64_t Middle(std::size_t bucket)
    {
        if (bucket < (1u << kSubBits))
            return bucket;
        const auto high = static_cast<int>(bucket >> kSubBits) + kSubBits - 1;
        const auto sub = bucket & ((1u << kSubBits) - 1);
        const std::uint64_t low = (std::uint64_t{1} << high) | (sub << (high - kSubBits));
        return low + (std::uint64_t{1} << (high - kSubBits)) / 2;
    }

    std::array<std::uint64_t, 64 << kSubBits> m_buckets{};
    std::uint64_t m_count = 0;
    std::uint64_t m_max = 0;
};

// Values posted and not yet taken, counted in chunks of posts: posting threads wait at the
// limit, so a main thread that falls behind holds the posting back instead of filling memory.
// The count lags the posts by less than one chunk per posting thread.
class CBacklogGate
{
public:
    static constexpr std::uint64_t kChunk = 256;

    explicit CBacklogGate(std::uint64_t limit)
        : m_limit(limit)
    {
    }

    // A posting thread, after each kChunk posts of its own.
    void OnChunkPosted(const std::atomic<bool> &stop)
    {
        const std::uint64_t posted = m_posted.fetch_add(kChunk, std::memory_order_relaxed) + kChunk;
        const std::uint64_t backlog = Backlog(posted);
        std::uint64_t seen = m_maxBacklog.load(std::memory_order_relaxed);
        while (backlog > seen &&
               !m_maxBacklog.compare_exchange_weak(seen, backlog, std::memory_order_relaxed)) {
        }
        if (backlog <= m_limit)
            return;
        m_holds.fetch_add(1, std::memory_order_relaxed);
        while (!stop.load(std::memory_order_relaxed) &&
               Backlog(m_posted.load(std::memory_order_relaxed)) > m_limit)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // The main thread, the only writer of m_taken.
    void OnTaken(std::uint64_t count)
    {
        m_taken.store(m_taken.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }

    std::uint64_t Taken() const { return m_taken.load(std::memory_order_relaxed); }
    std::uint64_t MaxBacklog() const { return m_maxBacklog.load(); }
    std::uint64_t Holds() const { return m_holds.load(); }

private:
    std::uint64_t Backlog(std::uint64_t posted) const
    {
        const std::uint64_t taken = m_taken.load(std::memory_order_relaxed);
        return posted > taken ? posted - taken : 0;
    }

    const std::uint64_t m_limit;
    // Apart, so that the main thread's count of taken values shares no line with the posters'.
    alignas(64) std::atomic<std::uint64_t> m_posted{0};
    alignas(64) std::atomic<std::uint64_t> m_taken{0};
    alignas(64) std::atomic<std::uint64_t> m_maxBacklog{0};
    std::atomic<std::uint64_t> m_holds{0};
};

// The bare machinery: the value is its own post time.
struct CIntValues
{
    using T = std::int64_t;
    static constexpr const char *kName = "int64";
    static T Make(std::int64_t now) { return now; }
    static std::int64_t PostedAt(const T &value) { return value; }
};

// A fresh line per value, formatted on the posting thread as a network callback would.
struct CLineValues
{
    using T = QString;
    static constexpr const char *kName = "QString";
    static T Make(std::int64_t now) { return QString::number(now); }
    static std::int64_t PostedAt(const T &value) { return value.toLongLong(); }
};

// The main thread's bookkeeping of each value taken, the same for both ways.
template<typename Values> class CTally
{
public:
    explicit CTally(CBacklogGate &gate)
        : m_gate(gate)
    {
    }

    void Take(const typename Values::T &value, std::int64_t now)
    {
        m_delays.Add(now - Values::PostedAt(value));
        ++m_values;
    }

    void Done(std::uint64_t count) { m_gate.OnTaken(count); }

    CHistogram m_delays;
    std::uint64_t m_values = 0;

private:
    CBacklogGate &m_gate;
};

template<typename Values>
class CPosterSink final : public Quoin::CQPostMessageToUIThread<typename Values::T>
{
public:
    explicit CPosterSink(CBacklogGate &gate)
        : m_tally(gate)
    {
    }

    void OnMessages(std::list<typename Values::T> &messages) override
    {
        const std::int64_t now = NowNs();
        for (const auto &value : messages)
            m_tally.Take(value, now);
        const auto size = static_cast<std::uint64_t>(messages.size());
        m_tally.Done(size);
        m_maxBatch = std::max(m_maxBatch, size);
        ++m_batches;
    }

    CTally<Values> m_tally;
    std::uint64_t m_batches = 0;
    std::uint64_t m_maxBatch = 0;
};

// The plain way to the main thread: one queued call per value to an object living there.
template<typename Values> class CInvokeSink final : public QObject
{
public:
    explicit CInvokeSink(CBacklogGate &gate)
        : m_tally(gate)
    {
    }

    // Any thread: a copy of the value travels in the call, as Post keeps a copy.
    void Post(const typename Values::T &value)
    {
        QMetaObject::invokeMethod(
            this, [this, value] { Take(value); }, Qt::QueuedConnection);
    }

    CTally<Values> m_tally;

private:
    void Take(const typename Values::T &value)
    {
        m_tally.Take(value, NowNs());
        m_tally.Done(1);
    }
};

enum class EWay { Poster, Invoke };

const char *WayName(EWay way)
{
    return way == EWay::Poster ? "poster" : "invoke";
}

struct CRow
{
    double m_postSeconds = 0;
    double m_drainSeconds = 0;
    std::uint64_t m_posted = 0;
    std::uint64_t m_takenInTime = 0;
    std::uint64_t m_maxBacklog = 0;
    std::uint64_t m_holds = 0;
    std::uint64_t m_batches = 0;
    std::uint64_t m_maxBatch = 0;
    std::uint64_t m_wakeUps = 0;
    double m_p50Us = 0;
    double m_p99Us = 0;
    double m_maxUs = 0;

    double PostedPerSecond() const { return static_cast<double>(m_posted) / m_postSeconds; }
    double TakenPerSecond() const { return static_cast<double>(m_takenInTime) / m_postSeconds; }
    std::uint64_t BacklogAtStop() const
    {
        return m_posted > m_takenInTime ? m_posted - m_takenInTime : 0;
    }
};

template<typename Values, typename Sink>
CRow RunRow(Sink &sink, CBacklogGate &gate, int threadCount, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> posted{0};
    std::atomic<int> running{threadCount};
    std::latch go(threadCount + 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            std::uint64_t count = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                sink.Post(Values::Make(NowNs()));
                if (++count % CBacklogGate::kChunk == 0)
                    gate.OnChunkPosted(stop);
            }
            posted.fetch_add(count);
            running.fetch_sub(1);
        });
    }

    go.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    Clock::time_point stopped;
    std::uint64_t takenInTime = 0;
    // The posting ends on a clock of its own: a timer of the main thread's loop would fire
    // only once the loop gets back to it, seconds late when one delivery runs through a
    // backlog that the posters keep filling.
    std::thread clock([&] {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds)));
        takenInTime = gate.Taken();
        stopped = Clock::now();
        stop = true;
    });
    Clock::time_point drained;
    // Poll for the end without blocking the loop: the rest of the backlog is still taken.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (running.load() == 0 && sink.m_tally.m_values == posted.load()) {
            drained = Clock::now();
            QCoreApplication::exit(0);
        }
    });
    poll.start(1);
    QCoreApplication::exec();
    clock.join();
    for (std::thread &thread : threads)
        thread.join();

    CRow row;
    row.m_postSeconds = std::chrono::duration<double>(stopped - start).count();
    row.m_drainSeconds = std::chrono::duration<double>(drained - stopped).count();
    row.m_posted = posted.load();
    row.m_takenInTime = takenInTime;
    row.m_maxBacklog = gate.MaxBacklog();
    row.m_holds = gate.Holds();
    row.m_p50Us = sink.m_tally.m_delays.PercentileUs(0.50);
    row.m_p99Us = sink.m_tally.m_delays.PercentileUs(0.99);
    row.m_maxUs = sink.m_tally.m_delays.MaxUs();
    return row;
}

template<typename Values>
CRow MeasureWay(EWay way, int threadCount, double seconds, std::uint64_t backlogLimit)
{
    CBacklogGate gate(backlogLimit);
    if (way == EWay::Invoke) {
        CInvokeSink<Values> sink(gate);
        return RunRow<Values>(sink, gate, threadCount, seconds);
    }
    PalaverTest::CWakeUpCounter wakeUps;
    CPosterSink<Values> sink(gate);
    CRow row = RunRow<Values>(sink, gate, threadCount, seconds);
    row.m_batches = sink.m_batches;
    row.m_maxBatch = sink.m_maxBatch;
    row.m_wakeUps = std::uint64_t(wakeUps.Count());
    return row;
}

void PrintHeader()
{
    std::printf("%-8s %7s %-7s %6s %10s %10s %9s %9s %8s %6s %9s %9s %9s %9s %9s %10s\n", "value",
                "threads", "way", "secs", "posted M/s", "taken M/s", "at stop", "max bklg",
                "drain ms", "held", "batches", "per batch", "wake/btch", "p50 us", "p99 us",
                "max us");
}

void PrintRow(const char *valueName, int threadCount, EWay way, const CRow &row)
{
    char batches[16] = "-";
    char perBatch[16] = "-";
    char wakeUps[16] = "-";
    if (way == EWay::Poster) {
        const double count = static_cast<double>(std::max<std::uint64_t>(row.m_batches, 1));
        std::snprintf(batches, sizeof batches, "%llu",
                      static_cast<unsigned long long>(row.m_batches));
        std::snprintf(perBatch, sizeof perBatch, "%.1f", static_cast<double>(row.m_posted) / count);
        std::snprintf(wakeUps, sizeof wakeUps, "%.3f", static_cast<double>(row.m_wakeUps) / count);
    }
    std::printf("%-8s %7d %-7s %6.3f %10.3f %10.3f %9llu %9llu %8.1f %6llu %9s %9s %9s %9.1f "
                "%9.1f %10.1f\n",
                valueName, threadCount, WayName(way), row.m_postSeconds,
                row.PostedPerSecond() / 1e6, row.TakenPerSecond() / 1e6,
                static_cast<unsigned long long>(row.BacklogAtStop()),
                static_cast<unsigned long long>(row.m_maxBacklog), row.m_drainSeconds * 1000,
                static_cast<unsigned long long>(row.m_holds), batches, perBatch, wakeUps,
                row.m_p50Us, row.m_p99Us, row.m_maxUs);
    std::fflush(stdout);
}

// Figures of one table cell over the runs.
class CSpread
{
public:
    void Add(double value) { m_values.push_back(value); }

    std::string Text(const char *format) const
    {
        if (m_values.empty())
            return "-";
        std::vector<double> sorted(m_values);
        std::sort(sorted.begin(), sorted.end());
        char text[64];
        const double median = sorted.size() % 2 == 1
                                  ? sorted[sorted.size() / 2]
                                  : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
        if (sorted.size() == 1)
            return Format(format, median);
        std::snprintf(text, sizeof text, "%s (%s-%s)", Format(format, median).c_str(),
                      Format(format, sorted.front()).c_str(),
                      Format(format, sorted.back()).c_str());
        return text;
    }

private:
    static std::string Format(const char *format, double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    std::vector<double> m_values;
};

struct CCell
{
    CSpread m_posterTaken;
    CSpread m_invokeTaken;
    CSpread m_takenRatio;
    CSpread m_postedRatio;
    std::uint64_t m_invokeBacklogAtStop = 0;
    std::uint64_t m_posterBacklogAtStop = 0;
    std::uint64_t m_holds = 0;
};

struct COptions
{
    double m_seconds = 0.4;
    std::vector<int> m_threadCounts{1, 2, 4, 8};
    int m_runs = 1;
    std::uint64_t m_backlog = 2'000'000;
    bool m_poster = true;
    bool m_invoke = true;
};

template<typename Values>
void MeasureValues(const COptions &options,
                   int run,
                   std::map<std::pair<std::string, int>, CCell> &cells)
{
    for (const int count : options.m_threadCounts) {
        std::vector<EWay> ways;
        if (options.m_poster)
            ways.push_back(EWay::Poster);
        if (options.m_invoke)
            ways.push_back(EWay::Invoke);
        // Alternating the order from run to run spreads any drift of the machine over both.
        if (run % 2 == 1)
            std::reverse(ways.begin(), ways.end());
        CRow poster;
        CRow invoke;
        for (const EWay way : ways) {
            const CRow row = MeasureWay<Values>(way, count, options.m_seconds, options.m_backlog);
            PrintRow(Values::kName, count, way, row);
            (way == EWay::Poster ? poster : invoke) = row;
        }
        CCell &cell = cells[{Values::kName, count}];
        cell.m_holds += poster.m_holds + invoke.m_holds;
        if (options.m_poster) {
            cell.m_posterTaken.Add(poster.TakenPerSecond() / 1e6);
            cell.m_posterBacklogAtStop =
                std::max(cell.m_posterBacklogAtStop, poster.BacklogAtStop());
        }
        if (options.m_invoke) {
            cell.m_invokeTaken.Add(invoke.TakenPerSecond() / 1e6);
            cell.m_invokeBacklogAtStop =
                std::max(cell.m_invokeBacklogAtStop, invoke.BacklogAtStop());
        }
        if (options.m_poster && options.m_invoke) {
            cell.m_takenRatio.Add(poster.TakenPerSecond() / invoke.TakenPerSecond());
            cell.m_postedRatio.Add(poster.PostedPerSecond() / invoke.PostedPerSecond());
        }
    }
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return file ? one + " " + five + " " + fifteen : std::string("unknown");
}

std::vector<int> ParseThreads(const char *text)
{
    std::vector<int> counts;
    std::string list(text);
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const int count = std::atoi(list.substr(from, comma - from).c_str());
        if (count > 0)
            counts.push_back(count);
        from = comma + 1;
    }
    return counts;
}

} // namespace

int main(int argc, char **argv)
{
    COptions options;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            options.m_seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && hasValue) {
            options.m_threadCounts = ParseThreads(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && hasValue) {
            options.m_runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--backlog") == 0 && hasValue) {
            options.m_backlog = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--only") == 0 && hasValue &&
                   (std::strcmp(argv[i + 1], "poster") == 0 ||
                    std::strcmp(argv[i + 1], "invoke") == 0)) {
            options.m_poster = std::strcmp(argv[++i], "poster") == 0;
            options.m_invoke = !options.m_poster;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--threads 1,2,4,8] [--runs N] [--backlog V] "
                         "[--only poster|invoke]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.m_seconds <= 0 || options.m_threadCounts.empty() || options.m_runs < 1 ||
        options.m_backlog == 0) {
        std::fprintf(stderr,
                     "--seconds must be positive, --threads list a count, --runs and --backlog "
                     "be at least 1\n");
        return 2;
    }

    QCoreApplication app(argc, argv);
    std::printf(
        "Message poster and one queued invokeMethod per value: %.2f s of posting per row, "
        "%d run(s), backlog limit %llu, %u hardware threads, %s, load average %s\n",
        options.m_seconds, options.m_runs, static_cast<unsigned long long>(options.m_backlog),
        std::thread::hardware_concurrency(),
        QAbstractEventDispatcher::instance()->metaObject()->className(), LoadAverage().c_str());
    std::map<std::pair<std::string, int>, CCell> cells;
    for (int run = 0; run < options.m_runs; ++run) {
        if (options.m_runs > 1)
            std::printf("\nRun %d of %d\n", run + 1, options.m_runs);
        PrintHeader();
        MeasureValues<CIntValues>(options, run, cells);
        MeasureValues<CLineValues>(options, run, cells);
    }

    std::printf("\nValues taken per second while posting (M/s)%s; load average %s\n",
                options.m_runs > 1 ? ", median (min-max) over the runs" : "",
                LoadAverage().c_str());
    std::printf("%-8s %7s %-22s %-22s %-22s %-22s %10s %10s\n", "value", "threads", "poster",
                "invokeMethod", "taken poster/invoke", "posted poster/invoke", "bklg pstr",
                "bklg invk");
    bool held = false;
    for (const char *name : {CIntValues::kName, CLineValues::kName}) {
        for (const int count : options.m_threadCounts) {
            const CCell &cell = cells[{name, count}];
            held = held || cell.m_holds > 0;
            std::printf(
                "%-8s %7d %-22s %-22s %-22s %-22s %10llu %10llu\n", name, count,
                cell.m_posterTaken.Text("%.3f").c_str(), cell.m_invokeTaken.Text("%.3f").c_str(),
                cell.m_takenRatio.Text("%.2f").c_str(), cell.m_postedRatio.Text("%.2f").c_str(),
                static_cast<unsigned long long>(cell.m_posterBacklogAtStop),
                static_cast<unsigned long long>(cell.m_invokeBacklogAtStop));
        }
    }
    std::printf("bklg: the largest backlog left when the posting stopped, values posted and not "
                "yet taken;\nit grows with the posting time when the main thread falls behind.\n");
    if (held)
        std::printf("Posting was held at the backlog limit in some rows (\"held\" above): those "
                    "rows' posting rates are capped by the main thread.\n");
    return 0;
}
