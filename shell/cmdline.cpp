#include "shell/cmdline.h"

namespace {

bool TakeValue(const QStringList &arguments, qsizetype &i, const QString &option, QString &value,
               QString &error)
{
    const QString &arg = arguments[i];
    if (arg.startsWith(option + QLatin1Char('='))) {
        value = arg.mid(option.size() + 1);
        return true;
    }
    if (i + 1 >= arguments.size()) {
        error = QStringLiteral("%1 needs a value").arg(option);
        return false;
    }
    value = arguments[++i];
    return true;
}

bool Is(const QString &arg, const QString &option)
{
    return arg == option || arg.startsWith(option + QLatin1Char('='));
}

} // namespace

bool ParseHostPort(const QString &text, CCommandLineInfo::CClientTarget &target)
{
    QString host;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || close + 1 >= text.size() || text[close + 1] != QLatin1Char(':'))
            return false;
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return false;
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':')))
            return false; // an IPv6 address needs its brackets
    }
    if (host.isEmpty() || port.isEmpty())
        return false;
    target = {host, port};
    return true;
}

bool ParseCommandLine(const QStringList &arguments, CCommandLineInfo &info)
{
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        QString value;
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            info.m_files.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            info.m_help = true;
        } else if (arg == QLatin1String("--version") || arg == QLatin1String("-v")) {
            info.m_version = true;
        } else if (Is(arg, QStringLiteral("--server"))) {
            if (!TakeValue(arguments, i, QStringLiteral("--server"), value, info.m_error))
                return false;
            bool ok = false;
            const uint port = value.toUInt(&ok, 10);
            if (!ok || port > 65535) {
                info.m_error = QStringLiteral("--server: not a port number: %1").arg(value);
                return false;
            }
            info.m_servers.push_back(static_cast<quint16>(port));
        } else if (Is(arg, QStringLiteral("--client"))) {
            if (!TakeValue(arguments, i, QStringLiteral("--client"), value, info.m_error))
                return false;
            CCommandLineInfo::CClientTarget target;
            if (!ParseHostPort(value, target)) {
                info.m_error =
                    QStringLiteral("--client: expected HOST:PORT or [IPV6]:PORT, got: %1").arg(value);
                return false;
            }
            info.m_clients.push_back(target);
        } else if (Is(arg, QStringLiteral("--encoding"))) {
            if (!TakeValue(arguments, i, QStringLiteral("--encoding"), value, info.m_error))
                return false;
            info.m_encoding = value; // checked when the program starts
        } else {
            info.m_error = QStringLiteral("unknown option: %1").arg(arg);
            return false;
        }
    }
    return true;
}

QString CommandLineUsage()
{
    return QStringLiteral(
        "Usage: palaver [OPTION]... [FILE]...\n"
        "A chat program for the local network: server windows relay every message to\n"
        "every connected peer; client windows connect to a server and show them.\n"
        "\n"
        "  --server PORT        open a server window listening on PORT (0 to 65535)\n"
        "  --client HOST:PORT   open a client window connected to HOST and PORT\n"
        "                       (an IPv6 address in brackets: [::1]:10000)\n"
        "  --encoding NAME      encoding of the messages on the network for every\n"
        "                       window, as iconv names it (CP932, UTF-8; iconv -l\n"
        "                       lists them); overrides the WireEncoding setting;\n"
        "                       empty or unset: the locale's encoding\n"
        "  -h, --help           show this help and exit\n"
        "  -v, --version        show the version and exit\n"
        "\n"
        "Both --server and --client may be repeated. Each FILE is a saved\n"
        "conversation, opened as a window without a network connection.\n");
}
