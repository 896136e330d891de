#pragma once

// The wire format, the same in both directions: a frame is a 4-byte little-endian payload
// length followed by exactly that many payload bytes; frames follow each other back to back,
// a length of 0 is an empty payload. Nothing else is on the wire.

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CChat {

/// Bytes of the length that opens every frame.
inline constexpr std::size_t kFrameHeader = 4;

/// Any thread: the payload length announced by the kFrameHeader bytes at header.
inline std::uint32_t ReadFrameLength(const char *header)
{
    const auto *b = reinterpret_cast<const unsigned char *>(header);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

/// Any thread: writes the kFrameHeader bytes that announce length to out.
inline void WriteFrameLength(std::uint32_t length, char *out)
{
    for (std::size_t i = 0; i < kFrameHeader; ++i)
        out[i] = char(length >> (8 * i) & 0xff);
}

/// Any thread. One complete frame holding the size bytes at data; throws std::length_error
/// when size does not fit the 32-bit length field.
boost::shared_ptr<std::vector<char>> MakeFrame(const char *data, std::size_t size);

/// Any thread: appends the frame of the size bytes at data to run; throws std::length_error
/// as MakeFrame does.
void AppendFrame(std::vector<char> &run, const char *data, std::size_t size);

} // namespace CChat
