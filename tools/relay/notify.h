#pragma once

// Tells a service manager how the relay is doing (sd_notify): READY=1 once it listens on every
// address, and a STATUS= line with the clients connected (and the cluster's state, with
// --cluster) whenever that changes. Nothing
// happens without NOTIFY_SOCKET in the environment.

#include "counters.h"

#include <cstdint>
#include <optional>

class CServiceNotifier
{
public:
    /// Main thread, a few times a second: READY=1 the first time listening is true, then STATUS=
    /// when clients or cluster (a CRelayCounters::m_clusterState) differs from the last told.
    void Update(bool listening,
                std::uint64_t clients,
                std::uint64_t cluster = CRelayCounters::kNoCluster);
    /// Main thread: STOPPING=1, once the relay is stopping.
    void Stopping();

private:
    bool m_ready = false;
    std::optional<std::uint64_t> m_told;
    std::uint64_t m_toldCluster = CRelayCounters::kNoCluster;
};
