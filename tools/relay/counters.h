#pragma once

// The figures the relay's monitor tells. The relay's I/O thread (and the cluster's, for the
// cluster's figures) writes them with relaxed atomic operations only; the monitor's thread
// reads them whenever it answers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct CRelayCounters
{
    using Counter = std::atomic<std::uint64_t>;

    Counter m_clients{0};          ///< sessions open now
    Counter m_clientsMax{0};       ///< the most sessions open at once
    Counter m_connections{0};      ///< sessions accepted
    Counter m_framesIn{0};         ///< frames received
    Counter m_bytesIn{0};          ///< bytes of the frames received, their 4-byte headers included
    Counter m_framesOut{0};        ///< frames received times the sessions open at that moment
    Counter m_bytesOut{0};         ///< likewise in bytes, headers included
    Counter m_cutFrameTooLarge{0}; ///< sessions cut for announcing a frame over --max-frame
    Counter m_cutSendQueueFull{0}; ///< sessions cut for more than --max-queue waiting
    Counter m_acceptErrors{0};     ///< failed accepts reported (once per spell of failures)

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
