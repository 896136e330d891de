#include "chat/frame.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace CChat {

namespace {

std::uint32_t Length(std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("frame payload longer than 4 GiB - 1");
    return std::uint32_t(size);
}

} // namespace

boost::shared_ptr<std::vector<char>> MakeFrame(const char *data, std::size_t size)
{
    const std::uint32_t length = Length(size);
    auto frame = boost::make_shared<std::vector<char>>(kFrameHeader + size);
    WriteFrameLength(length, frame->data());
    std::copy_n(data, size, frame->data() + kFrameHeader);
    return frame;
}

void AppendFrame(std::vector<char> &run, const char *data, std::size_t size)
{
    char header[kFrameHeader];
    WriteFrameLength(Length(size), header);
    run.insert(run.end(), header, header + kFrameHeader);
    run.insert(run.end(), data, data + size);
}

} // namespace CChat
