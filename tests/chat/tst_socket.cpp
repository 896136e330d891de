#include "chat/socket.h"

#include "socket_fixture.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

// Live bytes allocated through operator new, to show what a connection really holds.
namespace {
std::atomic<long long> g_liveBytes{0};

void *CountedAlloc(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_liveBytes += (long long)malloc_usable_size(p);
    return p;
}

void CountedFree(void *p) noexcept
{
    if (!p)
        return;
    g_liveBytes -= (long long)malloc_usable_size(p);
    std::free(p);
}
} // namespace

void *operator new(std::size_t size)
{
    return CountedAlloc(size);
}
void *operator new[](std::size_t size)
{
    return CountedAlloc(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return CountedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void *p) noexcept
{
    CountedFree(p);
}
void operator delete[](void *p) noexcept
{
    CountedFree(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    CountedFree(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    CountedFree(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    CountedFree(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    CountedFree(p);
}

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using boost::system::error_code;

TEST(MakeFrame, PutsTheLittleEndianLengthBeforeThePayload)
{
    struct Row
    {
        Bytes payload;
        Bytes header;
    };
    const Row rows[] = {
        {ToBytes("abc"), {3, 0, 0, 0}},
        {{}, {0, 0, 0, 0}},
        {Pattern(16), {0x10, 0, 0, 0}},
        {Pattern(1 << 20), {0, 0, 0x10, 0}},
        {Pattern(0x123456), {0x56, 0x34, 0x12, 0}},
    };
    for (const auto &row : rows) {
        const auto frame = CChat::MakeFrame(row.payload.data(), row.payload.size());
        ASSERT_EQ(frame->size(), row.payload.size() + 4);
        EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), row.header);
        EXPECT_EQ(Bytes(frame->begin() + 4, frame->end()), row.payload);
    }
    const char byte = 'x';
    EXPECT_THROW(CChat::MakeFrame(&byte, std::size_t(1) << 32), std::length_error);
}

struct FramingRow
{
    const char *m_name;
    std::vector<Bytes> m_writes;
    std::vector<Bytes> m_payloads;
    bool m_oneByOne = false; // each write is read on its own before the next is sent
};

std::vector<Bytes> Bytewise(const Bytes &bytes)
{
    std::vector<Bytes> writes;
    for (const char b : bytes)
        writes.push_back({b});
    return writes;
}

std::vector<Bytes> Pieces(const Bytes &bytes, std::size_t piece)
{
    std::vector<Bytes> writes;
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        writes.emplace_back(bytes.begin() + std::ptrdiff_t(i),
                            bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), i + piece)));
    return writes;
}

std::vector<FramingRow> FramingRows()
{
    const Bytes sixteen = Pattern(16);
    const Bytes big = Pattern((1 << 20) + 3);
    std::vector<Bytes> many;
    Bytes manyWire;
    for (std::size_t i = 0; i < 1000; ++i) {
        many.push_back(Pattern(i % 37));
        const auto frame = Frame(many.back());
        manyWire.insert(manyWire.end(), frame.begin(), frame.end());
    }
    // Small frames cut by reads are completed in the inbox together with the frames behind them;
    // the rest of a payload past 64 KiB is read into the payload buffer on its own.
    // More tiny frames in one read than one turn of the I/O thread delivers.
    std::vector<Bytes> tiny;
    Bytes tinyWire;
    for (std::size_t i = 0; i < 20000; ++i) {
        tiny.push_back(i % 3 ? Bytes{} : ToBytes(std::to_string(i)));
        const auto frame = Frame(tiny.back());
        tinyWire.insert(tinyWire.end(), frame.begin(), frame.end());
    }
    const std::vector<Bytes> edge{Pattern(64 * 1024), Pattern(64 * 1024 + 1), ToBytes("tail")};
    const Bytes edgeWire = Concat({Frame(edge[0]), Frame(edge[1]), Frame(edge[2])});
    return {
        {"abc", {{3, 0, 0, 0, 'a', 'b', 'c'}}, {ToBytes("abc")}},
        {"empty", {Frame("")}, {{}}},
        {"header_10_00_00_00", {Concat({{0x10, 0, 0, 0}, sixteen})}, {sixteen}},
        {"header_01_00_00_00", {{1, 0, 0, 0, 'z'}}, {ToBytes("z")}},
        {"zero_byte_inside", {Frame(Bytes{'a', 0, 'b'})}, {Bytes{'a', 0, 'b'}}},
        {"two_frames_one_write",
         {Concat({Frame("ab"), Frame("cde")})},
         {ToBytes("ab"), ToBytes("cde")}},
        {"byte_by_byte",
         Bytewise(Concat({Frame("hello"), Frame(""), Frame("x")})),
         {ToBytes("hello"), {}, ToBytes("x")},
         true},
        {"frame_across_pieces", Pieces(Frame(big), 7777), {big}, true},
        {"thousand_frames_one_write", {manyWire}, many},
        {"thousand_frames_across_pieces", Pieces(manyWire, 777), many, true},
        {"frames_about_the_inbox_limit", Pieces(edgeWire, 5000), edge, true},
        {"tiny_frames_past_one_turn", {tinyWire}, tiny},
    };
}

void PrintTo(const FramingRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class SocketFramingTest : public SocketTest, public ::testing::WithParamInterface<FramingRow>
{
};

TEST_P(SocketFramingTest, DeliversEachPayloadOnceWholeAndInOrder)
{
    const FramingRow &row = GetParam();
    auto c = Connect();
    for (const auto &write : row.m_writes) {
        ASSERT_TRUE(c.m_peer.Send(write));
        if (row.m_oneByOne) {
            ASSERT_TRUE(WaitFor([&] { return Consumed(c.m_fd); }));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return c.m_socket->Payloads().size() >= row.m_payloads.size(); }));
    EXPECT_EQ(c.m_socket->Payloads(), row.m_payloads);
    EXPECT_TRUE(c.m_socket->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         SocketFramingTest,
                         ::testing::ValuesIn(FramingRows()),
                         [](const auto &info) { return std::string(info.param.m_name); });

// A paused socket delivers nothing more, leaves what its peer sends in the kernel and still
// writes; resumed, it delivers what it held back in order, and only then the peer's end.
TEST_F(SocketTest, PausedReadsHoldDeliveriesBackUntilResumed)
{
    auto c = Connect();
    c.m_socket->PauseAfter(ToBytes("stop"));
    ASSERT_TRUE(c.m_peer.Send(Concat({Frame("a"), Frame("stop"), Frame("b"), Frame("c")})));
    ASSERT_TRUE(WaitFor([&] { return c.m_socket->Payloads().size() >= 2; }));
    ASSERT_TRUE(WaitFor([&] { return Consumed(c.m_fd); })); // one read took all four

    ASSERT_TRUE(c.m_peer.Send(Frame("d")));
    Write(c.m_socket, ToBytes("echo"));
    const auto echo = c.m_peer.ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, ToBytes("echo"));
    c.m_peer.Close();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.m_socket->Payloads(), (std::vector<Bytes>{ToBytes("a"), ToBytes("stop")}));
    EXPECT_FALSE(Consumed(c.m_fd));
    EXPECT_TRUE(c.m_socket->Errors().empty());

    boost::asio::post(m_io, [socket = c.m_socket] { socket->ResumeRead(); });
    ASSERT_TRUE(WaitFor([&] { return !c.m_socket->Errors().empty(); }));
    EXPECT_EQ(c.m_socket->Payloads(),
              (std::vector<Bytes>{ToBytes("a"), ToBytes("stop"), ToBytes("b"), ToBytes("c"),
                                  ToBytes("d")}));
    EXPECT_EQ(c.m_socket->Errors(), std::vector<error_code>{boost::asio::error::eof});
}

TEST_F(SocketTest, PeerCloseEndsWithEndOfFileAndDropsAPartialFrame)
{
    auto whole = Connect();
    ASSERT_TRUE(whole.m_peer.Send(Concat({Frame("one"), Frame("two")})));
    whole.m_peer.Close();

    auto partial = Connect();
    ASSERT_TRUE(partial.m_peer.Send(Bytes{10, 0, 0, 0, 'a', 'b', 'c'}));
    partial.m_peer.Close();

    for (auto *c : {&whole, &partial})
        ASSERT_TRUE(WaitFor([&] { return !c->m_socket->Errors().empty(); }));
    EXPECT_EQ(whole.m_socket->Payloads(), (std::vector<Bytes>{ToBytes("one"), ToBytes("two")}));
    EXPECT_TRUE(partial.m_socket->Payloads().empty());

    // Writing to the failed connections afterwards sends nothing and reports nothing.
    Write(whole.m_socket, ToBytes("late"));
    Write(partial.m_socket, ToBytes("late"));
    std::atomic<bool> flushed{false};
    boost::asio::post(m_io, [&] { flushed = true; });
    ASSERT_TRUE(WaitFor([&] { return flushed.load(); }));
    for (auto *c : {&whole, &partial})
        EXPECT_EQ(c->m_socket->Errors(), std::vector<error_code>{boost::asio::error::eof});
}

TEST_F(SocketTest, WritesLeaveWholeInCallOrder)
{
    auto c = Connect();
    const std::vector<Bytes> payloads{ToBytes("abc"), {}, Pattern(1 << 20), ToBytes("z")};
    for (const auto &payload : payloads)
        Write(c.m_socket, payload);
    for (const auto &payload : payloads) {
        const auto got = c.m_peer.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, payload);
    }
    EXPECT_TRUE(c.m_peer.Quiet(50ms));
    EXPECT_TRUE(c.m_socket->Errors().empty());
}

TEST_F(SocketTest, GatheredWritesKeepFramesWholeAndOrderedWhenTheReaderLagsBehind)
{
    auto c = Connect();
    // All queued at once: many gathered writes, several of them cut short by full kernel
    // buffers and completed later; a run of several frames in one buffer counts as its frames.
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < 600; ++i)
        payloads.push_back(Pattern(i % 7 == 0 ? 70000 + i : i % 50));
    Bytes run;
    for (std::size_t i = 0; i < 5; ++i) {
        payloads.push_back(ToBytes("run" + std::to_string(i)));
        const Bytes frame = Frame(payloads.back());
        run.insert(run.end(), frame.begin(), frame.end());
    }
    boost::asio::post(m_io, [socket = c.m_socket, payloads, run] {
        for (std::size_t i = 0; i + 5 < payloads.size(); ++i)
            socket->Write(CChat::MakeFrame(payloads[i].data(), payloads[i].size()));
        socket->Write(boost::make_shared<std::vector<char>>(run));
    });
    for (const auto &payload : payloads) {
        const auto got = c.m_peer.ReadFrame();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, payload);
    }
    EXPECT_TRUE(c.m_peer.Quiet(50ms));
    EXPECT_TRUE(c.m_socket->Errors().empty());
}

// The seam for sends made straight on the descriptor: an idle connection is taken once;
// whatever part of the frame went, the rest follows from the
// frame itself before anything written later; a failed send is reported once, from a handler.
TEST_F(SocketTest, ADirectSendGoesOnFromTheFrameBeforeWhatFollows)
{
    const Bytes payload = Pattern(2000);
    const auto frame = CChat::MakeFrame(payload.data(), payload.size());
    struct Row
    {
        std::size_t sent;
        bool full;
    };
    for (const Row row :
         {Row{0, false}, Row{0, true}, Row{3, true}, Row{1000, false}, Row{frame->size(), true}}) {
        auto c = Connect();
        std::promise<std::array<bool, 3>> taken; // idle; idle again while out; over the bound
        boost::asio::post(m_io, [&, socket = c.m_socket] {
            const bool first = socket->BeginDirect(frame->size());
            const bool again = socket->BeginDirect(frame->size());
            const ssize_t n = ::send(socket->m_socket.native_handle(), frame->data(), row.sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            socket->DirectSent(frame, std::size_t(std::max<ssize_t>(n, 0)), row.full);
            socket->Write(CChat::MakeFrame("after", 5));
            taken.set_value({first, again, socket->BeginDirect(CChat::CLimits().m_maxQueue + 1)});
        });
        auto future = taken.get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(future.get(), (std::array<bool, 3>{true, false, false})) << row.sent;
        for (const Bytes &expected : {payload, ToBytes("after")}) {
            const auto got = c.m_peer.ReadFrame();
            ASSERT_TRUE(got) << row.sent;
            ASSERT_EQ(*got, expected) << row.sent;
        }
        EXPECT_TRUE(c.m_peer.Quiet(20ms));
        EXPECT_TRUE(c.m_socket->Errors().empty());
    }

    auto c = Connect();
    std::promise<bool> inside; // reported from inside DirectFailed
    boost::asio::post(m_io, [&, socket = c.m_socket] {
        ASSERT_TRUE(socket->BeginDirect(frame->size()));
        socket->DirectFailed(boost::asio::error::connection_reset);
        socket->Write(frame);
        inside.set_value(!socket->Errors().empty());
    });
    auto future = inside.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    ASSERT_TRUE(WaitFor([&] { return !c.m_socket->Errors().empty(); }));
    EXPECT_NE(c.m_peer.WaitEnd(), CPeer::End::Open);
    EXPECT_FALSE(c.m_peer.ReadFrame(20ms)) << "nothing written after the failure";
    EXPECT_EQ(c.m_socket->Errors(), std::vector<error_code>{boost::asio::error::connection_reset});
}

TEST_F(SocketTest, StartReadTurnsOffTheDelayForSmallSegments)
{
    auto c = Connect();
    // Shared with the posted looks: the last of them may run after the test has returned.
    const auto noDelay = std::make_shared<std::atomic<int>>(-1);
    ASSERT_TRUE(WaitFor([&] {
        boost::asio::post(m_io, [noDelay, socket = c.m_socket] {
            boost::asio::ip::tcp::no_delay option;
            error_code ignored;
            socket->m_socket.get_option(option, ignored);
            *noDelay = option.value() ? 1 : 0;
        });
        return noDelay->load() == 1;
    }));
}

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

class SocketFrameBoundTest : public SocketTest, public ::testing::WithParamInterface<BoundRow>
{
};

TEST_P(SocketFrameBoundTest, ALongerHeaderFailsWithMessageSizeAndDeliversNothingOfIt)
{
    const BoundRow &row = GetParam();
    CChat::CLimits limits;
    limits.m_maxFrame = row.m_maxFrame;
    auto c = Connect(limits);
    ASSERT_TRUE(c.m_peer.Send(row.m_wire));
    if (row.m_fails) {
        ASSERT_TRUE(WaitFor([&] { return !c.m_socket->Errors().empty(); }));
        EXPECT_EQ(c.m_socket->Errors(), std::vector<error_code>{boost::asio::error::message_size});
        EXPECT_NE(c.m_peer.WaitEnd(), CPeer::End::Open);
    } else {
        ASSERT_TRUE(
            WaitFor([&] { return c.m_socket->Payloads().size() >= row.m_payloads.size(); }));
        EXPECT_TRUE(c.m_socket->Errors().empty());
    }
    EXPECT_EQ(c.m_socket->Payloads(), row.m_payloads);
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    SocketFrameBoundTest,
    ::testing::Values(BoundRow{"at_the_bound", 16, Frame(Pattern(16)), {Pattern(16)}, false},
                      BoundRow{"one_past", 16, Concat({{17, 0, 0, 0}, Pattern(17)}), {}, true},
                      BoundRow{"after_a_good_frame",
                               16,
                               Concat({Frame("ok"), {17, 0, 0, 0}, Frame("no")}),
                               {ToBytes("ok")},
                               true},
                      BoundRow{"four_gib_header_default_bound",
                               CChat::CLimits().m_maxFrame,
                               Bytes{char(0xff), char(0xff), char(0xff), char(0xff), 'x'},
                               {},
                               true}),
    [](const auto &info) { return std::string(info.param.m_name); });

// The write that passes the bound fails the connection without calling back into the writer; the
// failure is then reported once, as itself, and the read and the wait for room that its close
// aborts report nothing more.
TEST_F(SocketTest, QueuePastTheBoundResetsTheConnectionAndReportsItOnce)
{
    CChat::CLimits limits;
    limits.m_maxQueue = 256 * 1024;
    auto c = Connect(limits);
    c.m_peer.ShrinkReceiveBuffer();
    // The peer never reads: the kernel buffers fill, then the queue passes its bound, all within
    // one handler (the socket never blocks).
    const auto frame = [] {
        const Bytes payload = Pattern(64 * 1024);
        return CChat::MakeFrame(payload.data(), payload.size());
    }();
    std::promise<std::size_t> inlineErrors;
    boost::asio::post(m_io, [&, socket = c.m_socket] {
        for (int i = 0; i < 200; ++i)
            socket->Write(frame);
        inlineErrors.set_value(socket->Errors().size());
    });
    auto future = inlineErrors.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 0u);
    ASSERT_TRUE(WaitFor([&] { return !c.m_socket->Errors().empty(); }));
    EXPECT_EQ(c.m_peer.WaitEnd(), CPeer::End::Reset);

    std::atomic<bool> flushed{false};
    boost::asio::post(m_io, [&] { flushed = true; });
    ASSERT_TRUE(WaitFor([&] { return flushed.load(); }));
    EXPECT_EQ(c.m_socket->Errors(), std::vector<error_code>{boost::asio::error::no_buffer_space});
}

TEST_F(SocketTest, AnnouncedLengthsCostOnlyTheBytesThatArrived)
{
    std::vector<CConnection> connections;
    for (int i = 0; i < 64; ++i)
        connections.push_back(Connect());
    const long long before = g_liveBytes.load();
    // Each peer announces a 16 MiB payload and sends 100 bytes of it.
    const Bytes start = Concat({{0, 0, 0, 1}, Pattern(100)});
    for (auto &c : connections)
        ASSERT_TRUE(c.m_peer.Send(start));
    for (auto &c : connections)
        ASSERT_TRUE(WaitFor([&] { return Consumed(c.m_fd); }));
    // Buffers sized from the headers would hold 1 GiB here.
    EXPECT_LT(g_liveBytes.load() - before, 4LL << 20);
    for (auto &c : connections)
        EXPECT_TRUE(c.m_socket->Errors().empty());
}

TEST_F(SocketTest, AnOutstandingWriteKeepsTheObjectAlive)
{
    auto c = Connect(CChat::CLimits(), false);
    // Far more than the kernel buffers take, so the write is still outstanding below.
    const Bytes payload = Pattern(16 << 20);
    Write(c.m_socket, payload);
    boost::weak_ptr<CRecordingSocket> watch = c.m_socket;
    c.m_socket.reset();
    EXPECT_FALSE(watch.expired());

    // The write completes, the peer's close ends the read, and the last handler releases it.
    const auto got = c.m_peer.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
    c.m_peer.Close();
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

} // namespace
