// libFuzzer target for the receive path: the input is a byte stream, cut into reads at points
// it chooses itself and fed to a CFrameDecoder as a connection feeds it. Whatever the bytes,
// every complete frame within the bound is delivered once, whole and in order; a header over
// the bound fails with message_size and nothing of that frame or after it is delivered; the
// buffers grow with the bytes that have arrived, never with what a header announces.
//
// Input: byte 0 picks the frame bound (0..254 * 64 bytes; 255: the default 16 MiB, so that
// headers may announce payloads far past the input), bytes 1..8 seed the cut points, the rest is
// the stream.

#include "chat/framedecoder.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Payload = std::vector<char>;

[[noreturn]] void Fault(const char *what)
{
    std::fprintf(stderr, "receive fuzz: %s\n", what);
    std::abort();
}

// What the decoder must deliver for stream under the bound, and whether it must fail.
void Expect(const std::uint8_t *data,
            std::size_t size,
            std::size_t bound,
            std::vector<Payload> &payloads,
            bool &overLong)
{
    std::size_t pos = 0;
    overLong = false;
    while (size - pos >= 4) {
        const std::uint32_t length = std::uint32_t(data[pos]) | std::uint32_t(data[pos + 1]) << 8 |
                                     std::uint32_t(data[pos + 2]) << 16 |
                                     std::uint32_t(data[pos + 3]) << 24;
        if (length > bound) {
            overLong = true;
            return;
        }
        if (size - pos - 4 < length)
            return;
        payloads.emplace_back(data + pos + 4, data + pos + 4 + length);
        pos += 4 + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9)
        return 0;
    const std::size_t bound = data[0] == 255 ? 16 * 1024 * 1024 : std::size_t(data[0]) * 64;
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof seed);
    const std::uint8_t *stream = data + 9;
    const std::size_t length = size - 9;

    CChat::CFrameDecoder decoder(bound);
    std::vector<Payload> payloads;
    boost::system::error_code error;
    // Each read finds the bytes of one cut, or as many of them as the decoder asks for; after
    // each read every payload it completes is taken.
    std::size_t pos = 0;
    while (pos < length && !error) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::size_t cut = std::size_t(seed >> 33) % 97 + 1;
        if ((seed >> 20) % 8 == 0)
            cut = std::size_t(seed >> 40) % 5000 + 1;
        cut = std::min(cut, length - pos);
        const auto buffer = decoder.Prepare(cut);
        if (buffer.size() == 0)
            Fault("no room for bytes that have arrived");
        const std::size_t got = std::min(cut, buffer.size());
        std::memcpy(buffer.data(), stream + pos, got);
        decoder.Commit(got);
        pos += got;
        // Read buffer and payload buffer each at most about twice what has arrived.
        if (decoder.Capacity() > 4 * pos + 4096)
            Fault("buffers grew past what has arrived");
        while (const Payload *payload = decoder.Front(error)) {
            payloads.push_back(*payload);
            decoder.Pop();
        }
    }

    std::vector<Payload> expected;
    bool overLong = false;
    Expect(stream, length, bound, expected, overLong);
    if (payloads != expected)
        Fault("delivered frames differ from the complete frames sent");
    if (error != (overLong ? boost::system::error_code(boost::asio::error::message_size)
                           : boost::system::error_code()))
        Fault("wrong error");
    return 0;
}
