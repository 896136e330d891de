#pragma once

// Tells a service manager how the relay is doing (sd_notify): READY=1 once it listens on every
// address, and a STATUS= line with the clients connected whenever that number changes. Nothing
// happens without NOTIFY_SOCKET in the environment.

#include <cstdint>
#include <optional>

class CServiceNotifier
{
public:
    /// Main thread, a few times a second: READY=1 the first time listening is true, then STATUS=
    /// when clients differs from the last one told.
    void Update(bool listening, std::uint64_t clients);
    /// Main thread: STOPPING=1, once the relay is stopping.
    void Stopping();

private:
    bool m_ready = false;
    std::optional<std::uint64_t> m_told;
};
