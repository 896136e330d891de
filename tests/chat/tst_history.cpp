#include "chat/history.h"

#include "chat/frame.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using CChat::CHistory;
using CChat::CHistoryLimits;
using Payloads = std::vector<std::string>;

// The payloads of the frames in buffers, back to back; a frame cut short shows as "<cut>".
Payloads Decode(const std::vector<CHistory::CBuffer> &buffers)
{
    Payloads payloads;
    for (const auto &buffer : buffers) {
        for (std::size_t at = 0; at < buffer->size();) {
            const std::size_t size = CChat::ReadFrameLength(buffer->data() + at);
            if (at + CChat::kFrameHeader + size > buffer->size()) {
                payloads.push_back("<cut>");
                break;
            }
            payloads.emplace_back(buffer->data() + at + CChat::kFrameHeader, size);
            at += CChat::kFrameHeader + size;
        }
    }
    return payloads;
}

CHistory::CBuffer RunOf(const Payloads &payloads)
{
    auto run = boost::make_shared<std::vector<char>>();
    for (const auto &payload : payloads)
        CChat::AppendFrame(*run, payload.data(), payload.size());
    return run;
}

Payloads Numbered(std::size_t from, std::size_t count, std::size_t size = 1)
{
    Payloads payloads;
    for (std::size_t i = from; i < from + count; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(std::max(size, payload.size()), '.');
        payloads.push_back(payload);
    }
    return payloads;
}

// The newest messages within both bounds, whether they came one per run, several per run or as
// a seed; never a gap, so a message larger than the byte bound alone leaves nothing before it.
TEST(History, KeepsTheNewestMessagesWithinBothBounds)
{
    struct Row
    {
        const char *name;
        CHistoryLimits limits;
        std::vector<Payloads> runs;
        Payloads kept;
    };
    const Row rows[] = {
        {"none", {0, 1000}, {{"a"}, {"b"}}, {}},
        {"fewer_than_the_lines", {5, 1000}, {{"a"}, {"b"}}, {"a", "b"}},
        {"lines", {2, 1000}, {{"a"}, {"b"}, {"c"}}, {"b", "c"}},
        {"lines_inside_a_run", {3, 1000}, {{"a", "b"}, {"c", "d", "e"}}, {"c", "d", "e"}},
        {"lines_cut_a_run", {4, 1000}, {{"a", "b", "c"}, {"d", "e", "f"}}, {"c", "d", "e", "f"}},
        {"one_run_over_the_lines", {2, 1000}, {{"a"}, {"b", "c", "d", "e"}}, {"d", "e"}},
        {"one_run_over_the_bytes", {10, 3}, {{"aaaa", "b", "cc"}}, {"b", "cc"}},
        {"one_run_over_both", {2, 3}, {{"a", "bb", "c", "d"}}, {"c", "d"}},
        {"bytes", {10, 3}, {{"aa"}, {"bb"}, {"cc"}}, {"cc"}},
        {"bytes_exactly", {10, 4}, {{"aa"}, {"bb"}, {"cc"}}, {"bb", "cc"}},
        {"bytes_inside_a_run", {10, 4}, {{"aa", "bb", "c"}}, {"bb", "c"}},
        {"empty_payloads_count_as_lines", {2, 0}, {{"", "", ""}}, {"", ""}},
        {"larger_than_the_bytes", {10, 3}, {{"a"}, {"b"}, {"dddd"}}, {}},
        {"after_one_too_large", {10, 3}, {{"a"}, {"dddd"}, {"e"}, {"f"}}, {"e", "f"}},
    };
    for (const Row &row : rows) {
        CHistory appended(row.limits);
        // The same runs with the index their maker kept.
        CHistory indexed(row.limits);
        Payloads all;
        for (const auto &run : row.runs) {
            appended.Append(RunOf(run));
            auto built = boost::make_shared<std::vector<char>>();
            CChat::CRunIndex index;
            for (const auto &payload : run) {
                index.Add(built->size(), payload.size());
                CChat::AppendFrame(*built, payload.data(), payload.size());
            }
            indexed.Append(built, &index);
            all.insert(all.end(), run.begin(), run.end());
        }
        EXPECT_EQ(Decode(appended.Buffers()), row.kept) << row.name;
        EXPECT_EQ(Decode(indexed.Buffers()), row.kept) << row.name << " indexed";
        EXPECT_EQ(appended.Lines(), row.kept.size()) << row.name;
        EXPECT_EQ(indexed.Lines(), row.kept.size()) << row.name << " indexed";
        std::size_t bytes = 0;
        for (const auto &payload : row.kept)
            bytes += payload.size();
        EXPECT_EQ(appended.Bytes(), bytes) << row.name;
        EXPECT_EQ(indexed.Bytes(), bytes) << row.name << " indexed";

        CHistory seeded(row.limits, all);
        EXPECT_EQ(Decode(seeded.Buffers()), row.kept) << row.name << " seeded";
        EXPECT_EQ(seeded.Lines(), row.kept.size()) << row.name << " seeded";
    }
}

// Joiners queue the same few buffers: small runs are packed into chunks once, a large whole run
// is the room's own buffer, and what trimming left of one is copied only from where it starts.
TEST(History, HandsEveryJoinerTheSameFewSharedBuffers)
{
    CHistory history({100000, 64 * 1024 * 1024});
    for (const auto &payload : Numbered(0, 1000, 100))
        history.Append(RunOf({payload}));
    const auto large = RunOf(Numbered(1000, 1000, 100));
    history.Append(large);

    const std::vector<CHistory::CBuffer> first = history.Buffers();
    EXPECT_LE(first.size(), 100 * 1000 / CHistory::kChunkBytes + 2);
    EXPECT_EQ(first.back(), large);
    EXPECT_EQ(history.Buffers(), first) << "nothing new: the same buffers";
    EXPECT_EQ(Decode(first), Numbered(0, 2000, 100));

    // New messages leave the buffers already handed out as they were.
    const Payloads before = Decode(first);
    for (const auto &payload : Numbered(2000, 10, 100))
        history.Append(RunOf({payload}));
    const auto second = history.Buffers();
    EXPECT_EQ(Decode(first), before);
    EXPECT_EQ(second.front(), first.front());
    EXPECT_EQ(Decode(second), Numbered(0, 2010, 100));
}

TEST(History, TrimmingAfterPackingKeepsTheOrderAndTheBounds)
{
    CHistory history({250, 64 * 1024 * 1024});
    Payloads all;
    // Runs of changing sizes, packed between them as joiners would ask.
    for (std::size_t i = 0, next = 0; i < 60; ++i) {
        const auto run = Numbered(next, 1 + i % 17, 1 + (i * 37) % 3000);
        next += run.size();
        all.insert(all.end(), run.begin(), run.end());
        history.Append(RunOf(run));
        if (i % 3 == 0) {
            const Payloads kept(all.end() - std::ptrdiff_t(std::min<std::size_t>(250, all.size())),
                                all.end());
            ASSERT_EQ(Decode(history.Buffers()), kept) << "after run " << i;
        }
    }
}

} // namespace
