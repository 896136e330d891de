#pragma once

// The figures the relay's monitor tells. The relay's I/O thread (and the cluster's, for the
// cluster's figures) writes them with relaxed atomic operations only; the monitor's thread
// reads them whenever it answers. kCounterTable says how /varz and /metrics show each one: a
// new figure is a member here and a row there.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct CRelayCounters
{
    using Counter = std::atomic<std::uint64_t>;

    Counter m_clients{0};     ///< sessions open now
    Counter m_clientsMax{0};  ///< the most sessions open at once
    Counter m_connections{0}; ///< sessions accepted
    // The traffic: added by each I/O thread as it passes on a run of the frames it received.
    Counter m_framesIn{0};         ///< frames received
    Counter m_bytesIn{0};          ///< bytes of the frames received, their 4-byte headers included
    Counter m_framesOut{0};        ///< frames received times the sessions open at that moment
    Counter m_bytesOut{0};         ///< likewise in bytes, headers included
    Counter m_cutFrameTooLarge{0}; ///< sessions cut for announcing a frame over --max-frame
    Counter m_cutSendQueueFull{0}; ///< sessions cut for more than --max-queue waiting
    Counter m_acceptErrors{0};     ///< failed accepts reported (once per spell of failures)
    Counter m_handshakesFailed{0}; ///< connections refused for a failed or slow TLS handshake

    Counter m_refusedNotAllowed{0}; ///< connections refused by --allow or --deny
    Counter m_refusedTooMany{0};    ///< connections refused past --max-per-address
    Counter m_refusedRoomFull{0};   ///< connections refused past --max-clients

    Counter m_historyLines{0}; ///< --history: the most messages a joining client is sent
    Counter m_historyBytes{0}; ///< --history-bytes: the most bytes of them
    /// Messages --history-file took: written, or passed over as newer ones pushed them out of
    /// the bounds before their write (the file is as if they had been written and trimmed).
    Counter m_historyWritten{0};
    Counter m_historyUnwritten{0}; ///< messages relayed that a failing file never took
    Counter m_historyErrors{0};    ///< writes to it that failed (full disk, I/O error)

    static constexpr std::uint64_t kNoCluster = 0, kClusterDown = 1, kClusterUp = 2;
    Counter m_clusterState{kNoCluster}; ///< kNoCluster without --cluster
    Counter m_runsPublished{0};         ///< runs of frames the channel took from this relay
    Counter m_runsReceived{0};          ///< runs of frames from the channel, delivered
    Counter m_clusterReconnects{0};     ///< connections to Redis tried again
    Counter m_clusterBadMessages{0};    ///< messages from the channel dropped as no run of frames

    /// I/O thread: one more endpoint listening.
    void AddListening(std::string endpoint)
    {
        std::lock_guard lock(m_listeningMutex);
        m_listening.push_back(std::move(endpoint));
    }
    /// Any thread: the endpoints listening so far, as "0.0.0.0:10000" or "[::1]:10000".
    std::vector<std::string> Listening() const
    {
        std::lock_guard lock(m_listeningMutex);
        return m_listening;
    }

private:
    mutable std::mutex m_listeningMutex;
    std::vector<std::string> m_listening;
};

/// How the monitor shows one figure of CRelayCounters.
struct CCounterRow
{
    /// Where the figure goes: a field of its own; a field of /varz's "cut" object, and a sample
    /// of /metrics' cut_total family labelled bound="name"; a field of /varz's "refused"
    /// object, and a sample of refused_total labelled reason="name"; or a field of /varz's
    /// "cluster" object and a family of its own, both only with --cluster. Rows of a group are
    /// adjacent.
    enum class Group { None, Cut, Refused, Cluster };

    Group m_group;
    std::string_view m_name;   ///< its field in /varz (within its group's object)
    std::string_view m_metric; ///< its family in /metrics, after "palaver_relay_"
    std::string_view m_type;   ///< "gauge" or "counter"
    std::string_view m_help;   ///< the family's help line
    CRelayCounters::Counter CRelayCounters::*m_member;
};

/// Every figure, in the order /varz and /metrics show them, after the version, the start time
/// and the endpoints listening. m_clusterState is shown as a state, not as a number: "up" or
/// "down" in /varz, 1 or 0 in /metrics.
inline constexpr CCounterRow kCounterTable[] = {
    // clang-format off
    {CCounterRow::Group::None, "clients", "clients", "gauge", "Clients connected now.",
     &CRelayCounters::m_clients},
    {CCounterRow::Group::None, "clients_max", "clients_max", "gauge",
     "The most clients connected at once.", &CRelayCounters::m_clientsMax},
    {CCounterRow::Group::None, "connections", "connections_total", "counter",
     "Connections accepted.", &CRelayCounters::m_connections},
    {CCounterRow::Group::None, "frames_in", "frames_in_total", "counter", "Frames received.",
     &CRelayCounters::m_framesIn},
    {CCounterRow::Group::None, "bytes_in", "bytes_in_total", "counter",
     "Bytes of the frames received, headers included.", &CRelayCounters::m_bytesIn},
    {CCounterRow::Group::None, "frames_out", "frames_out_total", "counter",
     "Frames to relay: each frame received times the clients connected then.",
     &CRelayCounters::m_framesOut},
    {CCounterRow::Group::None, "bytes_out", "bytes_out_total", "counter",
     "Bytes of the frames to relay, headers included.", &CRelayCounters::m_bytesOut},
    {CCounterRow::Group::Cut, "frame_too_large", "cut_total", "counter",
     "Connections cut by a bound.", &CRelayCounters::m_cutFrameTooLarge},
    {CCounterRow::Group::Cut, "send_queue_full", "cut_total", "counter",
     "Connections cut by a bound.", &CRelayCounters::m_cutSendQueueFull},
    {CCounterRow::Group::None, "accept_errors", "accept_errors_total", "counter",
     "Failed accepts, once per spell of failures.", &CRelayCounters::m_acceptErrors},
    {CCounterRow::Group::Refused, "not_allowed", "refused_total", "counter",
     "Connections refused right after their accept.", &CRelayCounters::m_refusedNotAllowed},
    {CCounterRow::Group::Refused, "too_many_from_address", "refused_total", "counter",
     "Connections refused right after their accept.", &CRelayCounters::m_refusedTooMany},
    {CCounterRow::Group::Refused, "room_full", "refused_total", "counter",
     "Connections refused right after their accept.", &CRelayCounters::m_refusedRoomFull},
    {CCounterRow::Group::None, "handshakes_failed", "handshakes_failed_total", "counter",
     "Connections refused because their TLS handshake failed or took too long.",
     &CRelayCounters::m_handshakesFailed},
    {CCounterRow::Group::None, "history_lines", "history_lines", "gauge",
     "The most messages of history a joining client is sent (--history).",
     &CRelayCounters::m_historyLines},
    {CCounterRow::Group::None, "history_bytes", "history_bytes", "gauge",
     "The most bytes of history a joining client is sent (--history-bytes).",
     &CRelayCounters::m_historyBytes},
    {CCounterRow::Group::None, "history_file_written", "history_file_written_total", "counter",
     "Messages the history file took.", &CRelayCounters::m_historyWritten},
    {CCounterRow::Group::None, "history_file_unwritten", "history_file_unwritten_total",
     "counter", "Messages relayed that the history file did not take as its writes failed.",
     &CRelayCounters::m_historyUnwritten},
    {CCounterRow::Group::None, "history_file_errors", "history_file_errors_total", "counter",
     "Writes to the history file that failed.", &CRelayCounters::m_historyErrors},
    {CCounterRow::Group::Cluster, "state", "cluster_up", "gauge",
     "Whether the cluster's Redis channel carries the room now.", &CRelayCounters::m_clusterState},
    {CCounterRow::Group::Cluster, "runs_published", "cluster_runs_published_total", "counter",
     "Runs of frames the cluster's channel took from this relay.",
     &CRelayCounters::m_runsPublished},
    {CCounterRow::Group::Cluster, "runs_received", "cluster_runs_received_total", "counter",
     "Runs of frames from the cluster's channel delivered to the clients.",
     &CRelayCounters::m_runsReceived},
    {CCounterRow::Group::Cluster, "reconnects", "cluster_reconnects_total", "counter",
     "Connections to Redis tried again.", &CRelayCounters::m_clusterReconnects},
    {CCounterRow::Group::Cluster, "bad_messages", "cluster_bad_messages_total", "counter",
     "Messages from the cluster's channel dropped as no run of whole frames.",
     &CRelayCounters::m_clusterBadMessages},
    // clang-format on
};
