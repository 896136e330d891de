// Message poster under load: 1, 2, 4 and 8 threads post values as fast as they can into one
// CQPostMessageToUIThread while the main thread runs the Qt event loop and takes the batches.
// Prints, per value type and thread count: values posted per second, values taken by
// OnMessages per second while the posting lasted (lower when the main thread falls behind and
// the queue grows), the batches and the wake-ups per batch that carried them, and the delay
// from Post to OnMessages (p50, p99, max, in microseconds).
//
//   bench_poster [--seconds S] [--threads 1,2,4,8]
//
// --seconds is the posting time of each row (default 0.4 s; the whole run takes 8 rows).

#include "quoin/eventtype.h"
#include "quoin/message.h"

#include <QCoreApplication>
#include <QEvent>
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
#include <latch>
#include <list>
#include <string>
#include <thread>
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

// Counts the posters' wake-up events as the main thread dispatches them.
class CWakeUpCounter final : public QObject
{
public:
    CWakeUpCounter()
        : m_type(Quoin::RegisterEventType(
              QStringLiteral("class Quoin::CQPostSignalToUIThread Message")))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    ~CWakeUpCounter() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == m_type)
            ++m_count;
        return QObject::eventFilter(watched, event);
    }

    std::uint64_t m_count = 0;

private:
    const QEvent::Type m_type;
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

template<typename Values>
class CSink final : public Quoin::CQPostMessageToUIThread<typename Values::T>
{
public:
    void OnMessages(std::list<typename Values::T> &messages) override
    {
        const std::int64_t now = NowNs();
        for (const auto &value : messages)
            m_delays.Add(now - Values::PostedAt(value));
        const auto size = static_cast<std::uint64_t>(messages.size());
        m_values += size;
        m_maxBatch = std::max(m_maxBatch, size);
        ++m_batches;
    }

    CHistogram m_delays;
    std::uint64_t m_values = 0;
    std::uint64_t m_batches = 0;
    std::uint64_t m_maxBatch = 0;
};

template<typename Values>
void RunRow(int threadCount, double seconds)
{
    CWakeUpCounter wakeUps;
    CSink<Values> sink;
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
                ++count;
            }
            posted.fetch_add(count);
            running.fetch_sub(1);
        });
    }

    go.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    Clock::time_point stopped;
    std::uint64_t deliveredInTime = 0;
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), [&] {
        stop = true;
        stopped = Clock::now();
        deliveredInTime = sink.m_values;
    });
    // Poll for the end without blocking the loop: the rest of the queue is still delivered.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (running.load() == 0 && sink.m_values == posted.load())
            QCoreApplication::exit(0);
    });
    poll.start(1);
    QCoreApplication::exec();
    for (std::thread &thread : threads)
        thread.join();

    const double postSeconds = std::chrono::duration<double>(stopped - start).count();
    const double batches = static_cast<double>(std::max<std::uint64_t>(sink.m_batches, 1));
    std::printf("%-8s %7d %10.2f %10.2f %10llu %10.1f %10llu %9.3f %9.1f %9.1f %10.1f\n",
                Values::kName,
                threadCount,
                static_cast<double>(sink.m_values) / postSeconds / 1e6,
                static_cast<double>(deliveredInTime) / postSeconds / 1e6,
                static_cast<unsigned long long>(sink.m_batches),
                static_cast<double>(sink.m_values) / batches,
                static_cast<unsigned long long>(sink.m_maxBatch),
                static_cast<double>(wakeUps.m_count) / batches,
                sink.m_delays.PercentileUs(0.50),
                sink.m_delays.PercentileUs(0.99),
                sink.m_delays.MaxUs());
    std::fflush(stdout);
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
    double seconds = 0.4;
    std::vector<int> threadCounts{1, 2, 4, 8};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threadCounts = ParseThreads(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--threads 1,2,4,8]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0 || threadCounts.empty()) {
        std::fprintf(stderr, "--seconds must be positive and --threads list a count\n");
        return 2;
    }

    QCoreApplication app(argc, argv);
    std::printf("Message poster: %.2f s of posting per row, %u hardware threads\n",
                seconds,
                std::thread::hardware_concurrency());
    std::printf("%-8s %7s %10s %10s %10s %10s %10s %9s %9s %9s %10s\n",
                "value",
                "threads",
                "posted M/s",
                "taken M/s",
                "batches",
                "per batch",
                "max batch",
                "wake/btch",
                "p50 us",
                "p99 us",
                "max us");
    for (const int count : threadCounts)
        RunRow<CIntValues>(count, seconds);
    for (const int count : threadCounts)
        RunRow<CLineValues>(count, seconds);
    return 0;
}
