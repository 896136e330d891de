#pragma once

// The room's history in Redis, beside the cluster's channel (--cluster with --history): a stream
// of the runs the relays published, trimmed to the newest runs that hold the last N messages and
// B payload bytes, and the channel's messages tagged with their run's id in that stream.
//
// A publish is one server-side script: it appends the run to the stream, trims it, and
// publishes the tagged run, all in one step, so the stream and the channel hold the runs in one
// order with the same ids. A relay that (re)connects subscribes, holds the messages that come,
// reads the stream's newest runs with a second script, hands their messages to the server's
// history (those it delivered before a cut; it delivers the ones after them, which its clients
// missed) and then delivers only the held and later messages whose id is newer than the last one
// it read: no gap, no duplicate.

#include "chat/history.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CRedisReply;

/// The id Redis gives a stream entry, "MILLISECONDS-SEQUENCE".
struct CStreamId
{
    std::uint64_t m_ms = 0;
    std::uint64_t m_seq = 0;

    auto operator<=>(const CStreamId &) const = default;
    /// Any thread: the id of text, or nothing when text is no such id.
    static std::optional<CStreamId> Parse(std::string_view text);
    std::string Text() const;
};

namespace ClusterHistory {

/// What a tagged message starts with: a frame header no frame of any relay can have (a frame of
/// 4 GiB - 1 bytes that does not follow), so that a relay without --history drops it.
inline constexpr std::string_view kTag{"\xff\xff\xff\xff", 4};

/// The script that appends, trims and publishes: KEYS the stream and its index; ARGV the
/// channel, the run's frames and payload bytes, the bounds N and B, and the run; it returns the
/// run's id.
extern const std::string kPublishScript;
/// The script that reads: KEYS[1] the stream, ARGV N and B; it returns the newest runs that
/// hold the last N messages and B bytes, newest first, as id, run, id, run...
extern const std::string kReadScript;

/// The stream's key for channel, and the key of its index (the running totals of its runs).
std::string StreamKey(const std::string &channel);
std::string IndexKey(const std::string &channel);

/// The frames of a run of whole frames and the bytes of their payloads.
struct CRunCounts
{
    std::size_t m_frames = 0;
    std::size_t m_bytes = 0;
};
/// Any thread: the counts of run, which holds whole frames (CCluster::CheckRun).
CRunCounts CountRun(const char *data, std::size_t size);

/// Any thread: whether message is tagged at all.
inline bool IsTagged(std::string_view message)
{
    return message.substr(0, kTag.size()) == kTag;
}

/// A tagged message: the run's id and the run.
struct CTagged
{
    CStreamId m_id;
    std::string_view m_run; ///< within the message
};
/// Any thread: kTag, one byte that counts the id's characters, the id, then the run; nothing
/// for a message that is not so.
std::optional<CTagged> Untag(std::string_view message);
/// Any thread: the message the publish script sends for run with id.
std::string Tag(const CStreamId &id, std::string_view run);

/// One run of the history as read: its id, and its messages (of the oldest run read, only the
/// newest ones that fit the limits).
struct CReadRun
{
    CStreamId m_id;
    std::vector<std::string> m_payloads;
};
/// What the read script answered: the runs, oldest first, holding the newest messages within
/// the limits.
struct CRead
{
    std::vector<CReadRun> m_runs;
    std::optional<CStreamId> m_last; ///< of the newest run; none for an empty stream
    std::size_t m_dropped = 0;       ///< runs that were not whole frames within maxFrame
};
/// Any thread: the read script's answer, or why (in error) it is not one: not an array of
/// id, run pairs, more runs than limits allow, or ids not newest first. A run that is not whole
/// frames within maxFrame is left out and counted.
std::optional<CRead> ReadAnswer(const CRedisReply &reply,
                                const CChat::CHistoryLimits &limits,
                                std::size_t maxFrame,
                                std::string &error);

/// The most messages a relay reads back from the stream, whatever --history says, so that the
/// read's answer stays within what one reply may sensibly hold.
inline constexpr std::size_t kMostRead = std::size_t(1) << 20;
/// Any thread: the limits of the read for a history of limits.
inline CChat::CHistoryLimits ReadLimits(const CChat::CHistoryLimits &limits)
{
    return {limits.m_lines < kMostRead ? limits.m_lines : kMostRead, limits.m_bytes};
}

/// Any thread: the most elements and bytes the read script's answer may take for limits and a
/// longest message of maxMessage bytes; neither wraps.
std::size_t ReadAnswerElements(const CChat::CHistoryLimits &limits);
std::size_t ReadAnswerBytes(const CChat::CHistoryLimits &limits, std::size_t maxMessage);

} // namespace ClusterHistory
