#include "notify.h"

#include <systemd/sd-daemon.h>

#include <string>

void CServiceNotifier::Update(bool listening, std::uint64_t clients, std::uint64_t cluster)
{
    if (!listening && !m_ready)
        return;
    if (m_ready && m_told == clients && m_toldCluster == cluster)
        return;
    std::string state = m_ready ? "" : "READY=1\n";
    state += "STATUS=" + std::to_string(clients) + (clients == 1 ? " client" : " clients") +
             " connected";
    if (cluster != CRelayCounters::kNoCluster)
        state += cluster == CRelayCounters::kClusterUp ? ", cluster up" : ", cluster down";
    // A datagram to the manager's socket: it does not wait for the manager to read it.
    sd_notify(0, state.c_str());
    m_ready = true;
    m_told = clients;
    m_toldCluster = cluster;
}

void CServiceNotifier::Stopping()
{
    if (m_ready)
        sd_notify(0, "STOPPING=1");
}
