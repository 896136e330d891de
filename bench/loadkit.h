#pragma once

// What the load generators share: the clock, the little-endian numbers of their payloads,
// a latency histogram and the resident memory of a process. The frames around the payloads are
// chat/frame.h's.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace LoadKit {

/// The resident memory of a process ("self" for this one), in KiB; 0 if it cannot be read.
inline long RssKiB(const std::string &process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

inline std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void Put32(char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char(v >> (8 * i) & 0xff);
}

inline std::uint32_t Get32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

inline void Put64(char *p, std::uint64_t v)
{
    Put32(p, std::uint32_t(v));
    Put32(p + 4, std::uint32_t(v >> 32));
}

inline std::uint64_t Get64(const char *p)
{
    return std::uint64_t(Get32(p)) | std::uint64_t(Get32(p + 4)) << 32;
}

// Log-linear histogram of nanoseconds: 16 buckets per power of two.
class CHistogram
{
public:
    void Add(std::int64_t ns)
    {
        const auto v = std::uint64_t(std::max<std::int64_t>(ns, 1));
        ++m_buckets[Bucket(v)];
        ++m_count;
        m_max = std::max(m_max, v);
    }
    void Merge(const CHistogram &other)
    {
        for (std::size_t i = 0; i < m_buckets.size(); ++i)
            m_buckets[i] += other.m_buckets[i];
        m_count += other.m_count;
        m_max = std::max(m_max, other.m_max);
    }
    // The fraction's percentile and the largest value, in nanoseconds.
    double PercentileNs(double fraction) const
    {
        if (m_count == 0)
            return 0;
        const auto rank = std::uint64_t(std::ceil(fraction * double(m_count)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            if (seen >= rank)
                return std::min(double(Upper(i)), double(m_max));
        }
        return double(m_max);
    }
    double PercentileUs(double fraction) const { return PercentileNs(fraction) / 1e3; }
    double PercentileMs(double fraction) const { return PercentileNs(fraction) / 1e6; }
    double MaxUs() const { return double(m_max) / 1e3; }
    double MaxMs() const { return double(m_max) / 1e6; }
    std::uint64_t Count() const { return m_count; }

private:
    static std::size_t Bucket(std::uint64_t v)
    {
        if (v < 16)
            return std::size_t(v);
        const int exp = std::bit_width(v) - 1;
        return std::size_t((exp - 3) * 16) + std::size_t((v >> (exp - 4)) & 15);
    }
    static std::uint64_t Upper(std::size_t bucket)
    {
        if (bucket < 16)
            return bucket;
        const std::size_t exp = bucket / 16 + 3;
        const std::uint64_t sub = bucket % 16;
        return ((16 + sub + 1) << (exp - 4)) - 1;
    }

    std::vector<std::uint64_t> m_buckets = std::vector<std::uint64_t>(64 * 16, 0);
    std::uint64_t m_count = 0;
    std::uint64_t m_max = 0;
};

} // namespace LoadKit
