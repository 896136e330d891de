#include "clusterhistory.h"

#include "cluster.h"
#include "redislink.h"

#include "chat/frame.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
constexpr std::size_t Plus(std::size_t a, std::size_t b)
{
    return a > kMost - b ? kMost : a + b;
}
constexpr std::size_t Times(std::size_t a, std::size_t b)
{
    return b != 0 && a > kMost / b ? kMost : a * b;
}

// The longest id Redis writes: two 64-bit numbers and the dash.
constexpr std::size_t kLongestId = 20 + 1 + 20;

// An entry of the stream: fields "m" (the run's messages and their payload bytes) and "r" (the
// run). Beside it, the index: one item per entry, oldest first, "ID MESSAGES BYTES" with the
// stream's running totals up to and with that run, so that a publish finds the totals and what to
// trim without reading any run. What is not so is not ours, and the script fails on it: a
// refusal, which takes the cluster down.
const char *const kPublish = R"(
local key, index, channel = KEYS[1], KEYS[2], ARGV[1]
local count, bytes = tonumber(ARGV[2]), tonumber(ARGV[3])
local keepCount, keepBytes = tonumber(ARGV[4]), tonumber(ARGV[5])
local run = ARGV[6]
local function totals(item)
  local id, c, b = string.match(item, '^(%S+) (%d+) (%d+)$')
  if not id then error('an item of ' .. index .. ' that is not ID MESSAGES BYTES') end
  return id, tonumber(c), tonumber(b)
end
local c, b = 0, 0
local last = redis.call('LINDEX', index, -1)
if last then
  local _
  _, c, b = totals(last)
end
c, b = c + count, b + bytes
local id = redis.call('XADD', key, '*', 'm', string.format('%d %d', count, bytes), 'r', run)
redis.call('RPUSH', index, string.format('%s %d %d', id, c, b))
local dropped = false
while true do
  local oldest, oc, ob = totals(redis.call('LINDEX', index, 0))
  if oldest == id or (c - oc < keepCount and b - ob < keepBytes) then break end
  redis.call('LPOP', index)
  dropped = true
end
if dropped then
  redis.call('XTRIM', key, 'MINID', (totals(redis.call('LINDEX', index, 0))))
end
redis.call('PUBLISH', channel, '\255\255\255\255' .. string.char(#id) .. id .. run)
return id
)";

const char *const kRead = R"(
local key = KEYS[1]
local keepCount, keepBytes = tonumber(ARGV[1]), tonumber(ARGV[2])
local function field(entry, name)
  local fields = entry[2]
  for i = 1, #fields - 1, 2 do
    if fields[i] == name then return fields[i + 1] end
  end
  error('an entry of ' .. key .. ' without its ' .. name)
end
local out, c, b, from = {}, 0, 0, '+'
while c < keepCount and b < keepBytes do
  local batch = redis.call('XREVRANGE', key, from, '-', 'COUNT', 16)
  if #batch == 0 then break end
  for _, entry in ipairs(batch) do
    local n, nb = string.match(field(entry, 'm'), '^(%d+) (%d+)$')
    if not n then error('an entry of ' .. key .. ' with bad counts') end
    out[#out + 1] = entry[1]
    out[#out + 1] = field(entry, 'r')
    c, b, from = c + tonumber(n), b + tonumber(nb), '(' .. entry[1]
    if c >= keepCount or b >= keepBytes then break end
  end
end
return out
)";

} // namespace

// Appends the run, drops the oldest runs as long as the newer ones still hold N messages or B
// bytes, and publishes the run tagged with its id.
const std::string ClusterHistory::kPublishScript = kPublish;
// From the newest run back, until the runs taken hold N messages or B bytes.
const std::string ClusterHistory::kReadScript = kRead;

std::optional<CStreamId> CStreamId::Parse(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == text.npos || text.size() > kLongestId)
        return std::nullopt;
    CStreamId id;
    const auto number = [](std::string_view digits, std::uint64_t &value) {
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
            return false;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    if (!number(text.substr(0, dash), id.m_ms) || !number(text.substr(dash + 1), id.m_seq))
        return std::nullopt;
    return id;
}

std::string CStreamId::Text() const
{
    return std::to_string(m_ms) + "-" + std::to_string(m_seq);
}

std::string ClusterHistory::StreamKey(const std::string &channel)
{
    return channel + ":history";
}

std::string ClusterHistory::IndexKey(const std::string &channel)
{
    return channel + ":history:index";
}

ClusterHistory::CRunCounts ClusterHistory::CountRun(const char *data, std::size_t size)
{
    CRunCounts counts;
    for (std::size_t at = 0; size - at >= CChat::kFrameHeader;) {
        const std::size_t length = CChat::ReadFrameLength(data + at);
        ++counts.m_frames;
        counts.m_bytes += length;
        at += CChat::kFrameHeader + length;
        if (at > size)
            break;
    }
    return counts;
}

std::optional<ClusterHistory::CTagged> ClusterHistory::Untag(std::string_view message)
{
    if (!IsTagged(message) || message.size() < kTag.size() + 1)
        return std::nullopt;
    const std::size_t idSize = static_cast<unsigned char>(message[kTag.size()]);
    const std::string_view rest = message.substr(kTag.size() + 1);
    if (rest.size() < idSize)
        return std::nullopt;
    const auto id = CStreamId::Parse(rest.substr(0, idSize));
    if (!id)
        return std::nullopt;
    return CTagged{*id, rest.substr(idSize)};
}

std::string ClusterHistory::Tag(const CStreamId &id, std::string_view run)
{
    const std::string text = id.Text();
    std::string message(kTag);
    message += char(text.size());
    message += text;
    message += run;
    return message;
}

std::optional<ClusterHistory::CRead> ClusterHistory::ReadAnswer(const CRedisReply &reply,
                                                                const CChat::CHistoryLimits &limits,
                                                                std::size_t maxFrame,
                                                                std::string &error)
{
    if (reply.m_type != CRedisReply::Type::Array || reply.m_elements.size() % 2 != 0) {
        error = "a history that is no list of runs";
        return std::nullopt;
    }
    const std::size_t runs = reply.m_elements.size() / 2;
    if (runs > limits.m_lines) {
        error = "a history of " + std::to_string(runs) + " runs for " +
                std::to_string(limits.m_lines) + " messages";
        return std::nullopt;
    }
    CRead read;
    // Newest first: each id older than the one before it.
    std::optional<CStreamId> newer;
    for (std::size_t i = 0; i < runs; ++i) {
        const auto &id = reply.m_elements[2 * i];
        const auto &run = reply.m_elements[2 * i + 1];
        if (!id || !run || id->m_type != CRedisReply::Type::String ||
            run->m_type != CRedisReply::Type::String) {
            error = "a history entry that is no id and run";
            return std::nullopt;
        }
        const auto parsed = CStreamId::Parse(id->m_text);
        if (!parsed || (newer && !(*parsed < *newer))) {
            error = parsed ? "a history out of order" : "a history with a bad id";
            return std::nullopt;
        }
        newer = parsed;
        if (i == 0)
            read.m_last = parsed;
    }
    // The newest N messages within B bytes, in the runs they came in.
    std::size_t messages = 0;
    std::size_t bytes = 0;
    bool full = false;
    for (std::size_t i = 0; i < runs && !full; ++i) {
        const std::string &run = reply.m_elements[2 * i + 1]->m_text;
        if (CCluster::CheckRun(run.data(), run.size(), maxFrame)) {
            ++read.m_dropped;
            continue;
        }
        std::vector<std::string> payloads;
        for (std::size_t at = 0; at < run.size();) {
            const std::size_t length = CChat::ReadFrameLength(run.data() + at);
            payloads.emplace_back(run.data() + at + CChat::kFrameHeader, length);
            at += CChat::kFrameHeader + length;
        }
        // Newest first within the run too, as far as they fit.
        std::size_t first = payloads.size();
        while (first > 0 && messages < limits.m_lines &&
               payloads[first - 1].size() <= limits.m_bytes - bytes) {
            --first;
            ++messages;
            bytes += payloads[first].size();
        }
        full = first > 0 || messages == limits.m_lines;
        if (first == payloads.size())
            break;
        payloads.erase(payloads.begin(), payloads.begin() + std::ptrdiff_t(first));
        read.m_runs.push_back(
            {*CStreamId::Parse(reply.m_elements[2 * i]->m_text), std::move(payloads)});
    }
    std::reverse(read.m_runs.begin(), read.m_runs.end());
    return read;
}

std::size_t ClusterHistory::ReadAnswerElements(const CChat::CHistoryLimits &limits)
{
    return Plus(1, Times(2, limits.m_lines));
}

std::size_t ClusterHistory::ReadAnswerBytes(const CChat::CHistoryLimits &limits,
                                            std::size_t maxMessage)
{
    // The runs before the last one hold fewer than N messages and B bytes, their headers
    // beside; the last one is at most the longest message; and each run has its id and the
    // parser's objects.
    const std::size_t perRun =
        2 * sizeof(CRedisReply) + 2 * sizeof(std::unique_ptr<CRedisReply>) + kLongestId;
    const std::size_t runs = Plus(limits.m_bytes, Times(CChat::kFrameHeader, limits.m_lines));
    return Plus(Plus(runs, maxMessage), Plus(Times(perRun, limits.m_lines), sizeof(CRedisReply)));
}
