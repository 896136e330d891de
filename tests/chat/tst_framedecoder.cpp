#include "chat/framedecoder.h"

#include "peer.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace PalaverTest;
using boost::system::error_code;

Bytes Pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) % 251);
    return bytes;
}

Bytes Wire(const std::vector<Bytes> &payloads)
{
    Bytes wire;
    for (const auto &payload : payloads) {
        const Bytes frame = Frame(payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return wire;
}

// A decoder driven as a socket drives it: each piece is what one read finds; after each read
// every payload it completes is taken.
class CReader
{
public:
    explicit CReader(std::size_t maxFrame = 16 * 1024 * 1024)
        : m_decoder(maxFrame)
    {
    }

    // False once the decoder has failed.
    bool Read(const Bytes &piece)
    {
        std::size_t done = 0;
        while (done < piece.size()) {
            // The decoder may take less than has arrived; the rest waits for the next read.
            const auto buffer = m_decoder.Prepare(piece.size() - done);
            const std::size_t got = std::min(buffer.size(), piece.size() - done);
            std::memcpy(buffer.data(), piece.data() + done, got);
            m_decoder.Commit(got);
            done += got;
            m_arrived += got;
            m_maxCapacity = std::max(m_maxCapacity, m_decoder.Capacity());
            m_maxOverArrived = std::max(m_maxOverArrived, m_decoder.Capacity() / 2 > m_arrived
                                                              ? m_decoder.Capacity() / 2 - m_arrived
                                                              : 0);
            if (!Take())
                return false;
        }
        return true;
    }

    bool Take()
    {
        while (const std::vector<char> *payload = m_decoder.Front(m_error)) {
            m_payloads.push_back(*payload);
            m_decoder.Pop();
        }
        return !m_error;
    }

    CChat::CFrameDecoder m_decoder;
    std::vector<Bytes> m_payloads;
    error_code m_error;
    std::size_t m_arrived = 0;
    std::size_t m_maxCapacity = 0;
    // How far half the capacity ever went past the bytes that had arrived.
    std::size_t m_maxOverArrived = 0;
};

std::vector<Bytes> Pieces(const Bytes &bytes, std::size_t piece)
{
    std::vector<Bytes> pieces;
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        pieces.emplace_back(bytes.begin() + std::ptrdiff_t(i),
                            bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), i + piece)));
    return pieces;
}

std::vector<Bytes> Decode(const std::vector<Bytes> &pieces)
{
    CReader reader;
    for (const auto &piece : pieces)
        EXPECT_TRUE(reader.Read(piece));
    return reader.m_payloads;
}

struct StreamRow
{
    const char *m_name;
    std::vector<Bytes> m_payloads;
};

void PrintTo(const StreamRow &row, std::ostream *out)
{
    *out << row.m_name;
}

std::vector<StreamRow> StreamRows()
{
    std::vector<Bytes> small;
    for (std::size_t i = 0; i < 300; ++i)
        small.push_back(Pattern(i % 37));
    return {
        {"abc", {ToBytes("abc")}},
        {"empty", {{}}},
        {"empties_around_a_zero_byte", {{}, Bytes{'a', 0, 'b'}, {}, {}}},
        {"small_frames", small},
        // 64 KiB is completed in the read buffer, one byte more goes into the payload buffer.
        {"about_the_read_buffer_limit",
         {Pattern(64 * 1024), Pattern(64 * 1024 + 1), ToBytes("tail")}},
        {"large_between_small", {ToBytes("before"), Pattern((1 << 20) + 3), {}, ToBytes("after")}},
    };
}

class FrameDecoderStreamTest : public ::testing::TestWithParam<StreamRow>
{
};

// However the reads cut the stream, the same payloads come out, each once, whole and in order.
TEST_P(FrameDecoderStreamTest, EveryCutGivesTheSamePayloads)
{
    const StreamRow &row = GetParam();
    const Bytes wire = Wire(row.m_payloads);
    EXPECT_EQ(Decode({wire}), row.m_payloads);
    for (std::size_t piece = 1; piece <= 9; ++piece)
        ASSERT_EQ(Decode(Pieces(wire, piece)), row.m_payloads) << "pieces of " << piece;
    for (const std::size_t piece : {509u, 4096u, 65537u, 300000u})
        ASSERT_EQ(Decode(Pieces(wire, piece)), row.m_payloads) << "pieces of " << piece;
    if (wire.size() > 20000)
        return;
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        const Bytes first(wire.begin(), wire.begin() + std::ptrdiff_t(cut));
        const Bytes second(wire.begin() + std::ptrdiff_t(cut), wire.end());
        ASSERT_EQ(Decode({first, second}), row.m_payloads) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         FrameDecoderStreamTest,
                         ::testing::ValuesIn(StreamRows()),
                         [](const auto &info) { return std::string(info.param.m_name); });

struct BoundRow
{
    const char *m_name;
    std::size_t m_maxFrame;
    Bytes m_wire;
    std::vector<Bytes> m_payloads;
    bool m_fails;
};

void PrintTo(const BoundRow &row, std::ostream *out)
{
    *out << row.m_name;
}

Bytes Concat(const Bytes &a, const Bytes &b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

class FrameDecoderBoundTest : public ::testing::TestWithParam<BoundRow>
{
};

// A header over the bound fails as soon as it is complete, whatever follows it, and nothing of
// that frame or after it is delivered; the frames before it are.
TEST_P(FrameDecoderBoundTest, ALongerHeaderFailsWithMessageSize)
{
    const BoundRow &row = GetParam();
    for (const std::size_t piece : {std::size_t(1), row.m_wire.size()}) {
        CReader reader(row.m_maxFrame);
        bool read = true;
        for (const auto &bytes : Pieces(row.m_wire, piece))
            if (!(read = reader.Read(bytes)))
                break;
        EXPECT_EQ(!read, row.m_fails) << "pieces of " << piece;
        EXPECT_EQ(reader.m_payloads, row.m_payloads) << "pieces of " << piece;
        if (row.m_fails) {
            EXPECT_EQ(reader.m_error, boost::asio::error::message_size);
            // And it stays failed.
            error_code again;
            EXPECT_EQ(reader.m_decoder.Front(again), nullptr);
            EXPECT_EQ(again, boost::asio::error::message_size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    FrameDecoderBoundTest,
    ::testing::Values(
        BoundRow{"at_the_bound", 16, Frame(Pattern(16)), {Pattern(16)}, false},
        BoundRow{"one_past", 16, Concat({17, 0, 0, 0}, Pattern(17)), {}, true},
        BoundRow{"header_alone", 16, {17, 0, 0, 0}, {}, true},
        BoundRow{"after_good_frames",
                 16,
                 Concat(Wire({ToBytes("ok"), {}}), Concat({17, 0, 0, 0}, Frame("no"))),
                 {ToBytes("ok"), {}},
                 true},
        BoundRow{
            "zero_bound_takes_empty_frames", 0, Concat(Wire({{}, {}}), Frame("x")), {{}, {}}, true},
        BoundRow{"four_gib_header_default_bound",
                 16 * 1024 * 1024,
                 Bytes{char(0xff), char(0xff), char(0xff), char(0xff), 'x'},
                 {},
                 true}),
    [](const auto &info) { return std::string(info.param.m_name); });

// A header may announce up to the bound; the buffers grow with what has arrived only.
TEST(FrameDecoderTest, BuffersGrowWithTheBytesThatArrivedNotWithTheHeader)
{
    CReader announced;
    ASSERT_TRUE(announced.Read(Concat({0, 0, 0, 1}, Pattern(100)))); // 16 MiB announced
    EXPECT_LT(announced.m_decoder.Capacity(), 1024u);

    // Growing as the bytes come: at most twice what has arrived (and one short read) at any
    // time, never past the frame; once used, the large buffer is freed.
    const Bytes payload = Pattern(4 << 20);
    for (const std::size_t piece : {1000u, 70000u, 300000u}) {
        CReader reader;
        for (const auto &bytes : Pieces(Concat(Frame(payload), Frame("next")), piece))
            ASSERT_TRUE(reader.Read(bytes));
        ASSERT_EQ(reader.m_payloads, (std::vector<Bytes>{payload, ToBytes("next")}));
        EXPECT_LE(reader.m_maxOverArrived, 1024u) << "pieces of " << piece;
        EXPECT_LE(reader.m_maxCapacity, payload.size() + 64 * 1024) << "pieces of " << piece;
        EXPECT_LE(reader.m_decoder.Capacity(), 64 * 1024u) << "pieces of " << piece;
    }

    // Dropping what was read, as a failed connection does, frees a partial payload at once.
    CReader failed;
    ASSERT_TRUE(failed.Read(Pieces(Frame(payload), 1 << 20).front()));
    EXPECT_GE(failed.m_decoder.Capacity(), 1u << 19);
    failed.m_decoder.Clear();
    EXPECT_LT(failed.m_decoder.Capacity(), 64 * 1024u);
    error_code error;
    EXPECT_EQ(failed.m_decoder.Front(error), nullptr);
    EXPECT_FALSE(error);
}

// A reader that stops taking (a paused connection) finds the same payload again, and the ones
// behind it, without reading more.
TEST(FrameDecoderTest, APayloadStaysAtTheFrontUntilPopped)
{
    CReader reader;
    const Bytes wire = Concat(Wire({ToBytes("a"), ToBytes("b")}), {9, 0, 0});
    const auto buffer = reader.m_decoder.Prepare(wire.size());
    ASSERT_GE(buffer.size(), wire.size());
    std::memcpy(buffer.data(), wire.data(), wire.size());
    reader.m_decoder.Commit(wire.size());

    error_code error;
    const std::vector<char> *first = reader.m_decoder.Front(error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, ToBytes("a"));
    EXPECT_EQ(reader.m_decoder.Front(error), first);
    EXPECT_EQ(*first, ToBytes("a"));
    reader.m_decoder.Pop();
    const std::vector<char> *second = reader.m_decoder.Front(error);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, ToBytes("b"));
    reader.m_decoder.Pop();
    EXPECT_EQ(reader.m_decoder.Front(error), nullptr);
    EXPECT_FALSE(error);

    // The partial header waits for the rest of its frame.
    ASSERT_TRUE(reader.Read(Bytes{0, 'x', 'y', 'z', '1', '2', '3', '4', '5', '6'}));
    EXPECT_EQ(reader.m_payloads, std::vector<Bytes>{ToBytes("xyz123456")});
}

} // namespace
