#include "options.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace {

// A plain decimal number no greater than max; no sign, no suffix.
bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long &value)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= max;
}

} // namespace

std::string UsageText()
{
    return "Usage: palaver-relay [--port N] [--max-frame BYTES] [--max-queue BYTES]\n"
           "                     [--encoding NAME]\n"
           "Relays every chat message to every connected client, the sender included,\n"
           "and prints the lines a server window shows (not formatted at all when stdout\n"
           "is /dev/null).\n"
           "\n"
           "  --port N           TCP port to listen on at 0.0.0.0 (default 10000; 0: any free "
           "port)\n"
           "  --max-frame BYTES  longest message accepted from a client (default 16777216)\n"
           "  --max-queue BYTES  most bytes waiting to be sent to one client (default 33554432)\n"
           "  --encoding NAME    encoding of the messages on the network, as iconv names\n"
           "                     it (CP932, UTF-8; iconv -l lists them); it only decides\n"
           "                     how the lines are printed, messages are relayed\n"
           "                     unchanged (default: the locale's encoding)\n"
           "  --help             show this text\n"
           "  --version          show the version\n";
}

COptions ParseOptions(int argc, char **argv)
{
    COptions options;
    auto fail = [&options](std::string error) {
        options.m_action = COptions::Action::Fail;
        options.m_error = std::move(error);
        return options;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.m_action = COptions::Action::Help;
            return options;
        }
        if (arg == "--version") {
            options.m_action = COptions::Action::Version;
            return options;
        }
        // --name VALUE or --name=VALUE
        std::string_view name = arg;
        std::string_view value;
        bool hasValue = false;
        if (const auto equals = arg.find('='); arg.substr(0, 2) == "--" && equals != arg.npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        if (name != "--port" && name != "--max-frame" && name != "--max-queue" &&
            name != "--encoding")
            return fail("unknown option '" + std::string(arg) + "'");
        if (!hasValue) {
            if (i + 1 >= argc)
                return fail("option '" + std::string(name) + "' needs a value");
            value = argv[++i];
        }
        if (name == "--encoding") {
            options.m_encoding = std::string(value);
            continue;
        }
        unsigned long long number = 0;
        if (name == "--port") {
            if (!ParseNumber(value, std::numeric_limits<std::uint16_t>::max(), number))
                return fail("invalid port '" + std::string(value) + "' (0 to 65535)");
            options.m_port = std::uint16_t(number);
        } else {
            if (!ParseNumber(value, std::numeric_limits<std::size_t>::max(), number) || number == 0)
                return fail("invalid byte count '" + std::string(value) + "' for '" +
                            std::string(name) + "' (a positive whole number)");
            (name == "--max-frame" ? options.m_limits.m_maxFrame : options.m_limits.m_maxQueue) =
                std::size_t(number);
        }
    }
    return options;
}
