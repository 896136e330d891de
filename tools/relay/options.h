#pragma once

// The command line of palaver-relay.

#include "chat/socket.h"

#include <cstdint>
#include <string>

struct COptions
{
    enum class Action { Run, Help, Version, Fail };

    Action m_action = Action::Run;
    std::uint16_t m_port = 10000;
    CChat::CLimits m_limits;
    std::string m_encoding; ///< --encoding: the wire encoding; empty for the locale's
    std::string m_error;    ///< what was wrong, when m_action is Fail
};

/// Main thread: reads argv; never exits by itself.
COptions ParseOptions(int argc, char **argv);

/// The text --help prints.
std::string UsageText();
