#include "shell/cmdline.h"

#include "chat/secretfile.h"
#include "res/version.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cstdio>

namespace {

const QString kServer = QStringLiteral("server");
const QString kClient = QStringLiteral("client");
const QString kEncoding = QStringLiteral("encoding");
const QString kPassphraseFile = QStringLiteral("passphrase-file");

// Qt's own options, which the QApplication takes out of the arguments it is given: they
// are accepted here and left to it. The first ones take a value.
const char *const kQtOptionsWithValue[] = {"platform",        "platformpluginpath",
                                           "platformtheme",   "plugin",
                                           "qwindowgeometry", "geometry",
                                           "qwindowtitle",    "title",
                                           "qwindowicon",     "icon",
                                           "display",         "name",
                                           "visual",          "session",
                                           "style",           "stylesheet",
                                           "qmljsdebugger"};
const char *const kQtSwitches[] = {"reverse", "widgetcount", "testability", "nograb", "dograb"};

// Every option the program takes, and Qt's, which no help lists. Each may be written with
// one dash or two, and a value after '=' or as the next argument.
QList<QCommandLineOption> Options()
{
    QList<QCommandLineOption> options = {
        QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
        QCommandLineOption(QStringList{QStringLiteral("v"), QStringLiteral("version")}),
        QCommandLineOption(kServer, {}, QStringLiteral("PORT")),
        QCommandLineOption(kClient, {}, QStringLiteral("HOST:PORT")),
        QCommandLineOption(kEncoding, {}, QStringLiteral("NAME")),
        QCommandLineOption(kPassphraseFile, {}, QStringLiteral("FILE")),
    };
    const auto addQt = [&options](const char *name, const QString &valueName) {
        QCommandLineOption option(QLatin1String(name), {}, valueName);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options.append(option);
    };
    for (const char *name : kQtOptionsWithValue)
        addQt(name, QStringLiteral("VALUE"));
    for (const char *name : kQtSwitches)
        addQt(name, {});
    return options;
}

// Where the parser refused arguments and why, in the program's own words: the first option
// it does not know, or the first switch given a value, as written; else the last argument,
// an option that lacks its value. The arguments are walked as the parser walks them.
struct CRefusal
{
    qsizetype m_at = 0;
    QString m_why;
};

CRefusal Refusal(const QList<QCommandLineOption> &options, const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i) {
        const QString &arg = arguments[i];
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-"))
            continue;
        const QString written = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = written.section(QLatin1Char('='), 0, 0);
        const auto option = std::find_if(options.begin(), options.end(), [&name](const auto &o) {
            return o.names().contains(name);
        });
        const bool assigned = written.contains(QLatin1Char('='));
        if (option == options.end() || (option->valueName().isEmpty() && assigned))
            return {i, QStringLiteral("unknown option: %1").arg(arg)};
        if (!option->valueName().isEmpty() && !assigned)
            ++i; // its value
    }
    const qsizetype last = arguments.size() - 1;
    return {last, QStringLiteral("%1 needs a value").arg(arguments[last])};
}

bool Parse(const QList<QCommandLineOption> &options,
           const QStringList &arguments,
           QCommandLineParser &parser)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    return parser.parse(arguments);
}

// What a parser found; false with info.m_error set on the first bad value, in the order
// given.
bool Take(const QCommandLineParser &parser, CCommandLineInfo &info)
{
    info.m_help = parser.isSet(QStringLiteral("help"));
    info.m_version = parser.isSet(QStringLiteral("version"));
    info.m_style = parser.isSet(QStringLiteral("style"));
    info.m_files = parser.positionalArguments();
    QHash<QString, qsizetype> taken;
    // The passphrase file of the window option given last, which may take one.
    QString *passphraseFile = nullptr;
    for (const QString &name : parser.optionNames()) {
        if (name != kServer && name != kClient && name != kEncoding && name != kPassphraseFile)
            continue;
        const QString value = parser.values(name).at(taken[name]++);
        if (name == kPassphraseFile) {
            if (!passphraseFile) {
                info.m_error = QStringLiteral("--passphrase-file: give it after the --server or "
                                              "--client whose room it is for, once");
                return false;
            }
            if (value.isEmpty()) {
                info.m_error = QStringLiteral("--passphrase-file: the file name is empty");
                return false;
            }
            *passphraseFile = value;
            passphraseFile = nullptr;
        } else if (name == kServer) {
            bool ok = false;
            const uint port = value.toUInt(&ok, 10);
            if (!ok || port > 65535) {
                info.m_error = QStringLiteral("--server: not a port number: %1").arg(value);
                return false;
            }
            info.m_servers.push_back(static_cast<quint16>(port));
            info.m_serverPassphraseFiles.emplace_back();
            passphraseFile = &info.m_serverPassphraseFiles.back();
        } else if (name == kClient) {
            CCommandLineInfo::CClientTarget target;
            if (!ParseHostPort(value, target)) {
                info.m_error =
                    QStringLiteral("--client: expected HOST:PORT or [IPV6]:PORT, got: %1")
                        .arg(value);
                return false;
            }
            info.m_clients.push_back(target);
            passphraseFile = &info.m_clients.back().m_passphraseFile;
        } else {
            info.m_encoding = value; // checked when the program starts
        }
    }
    return true;
}

} // namespace

bool ReadPassphraseFiles(const CCommandLineInfo &info,
                         CCommandLinePassphrases &passphrases,
                         QString &error)
{
    const auto read = [&error](const QString &path, std::vector<CPassphrase> &into) {
        if (path.isEmpty()) {
            into.emplace_back();
            return true;
        }
        try {
            std::string secret = CChat::ReadSecretFile(QFile::encodeName(path).toStdString());
            into.emplace_back(secret);
            return true;
        } catch (const std::exception &e) {
            error = QStringLiteral("--passphrase-file: %1").arg(QString::fromLocal8Bit(e.what()));
            return false;
        }
    };
    for (std::size_t i = 0; i < info.m_servers.size(); ++i) {
        const std::vector<QString> &files = info.m_serverPassphraseFiles;
        if (!read(i < files.size() ? files[i] : QString(), passphrases.m_servers))
            return false;
    }
    for (const CCommandLineInfo::CClientTarget &target : info.m_clients) {
        if (!read(target.m_passphraseFile, passphrases.m_clients))
            return false;
    }
    return true;
}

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
    target = {host, port, {}};
    return true;
}

bool ParseCommandLine(const QStringList &arguments, CCommandLineInfo &info)
{
    const QList<QCommandLineOption> options = Options();
    QCommandLineParser parser;
    if (Parse(options, arguments, parser))
        return Take(parser, info);
    // A bad value before the refused argument is named first.
    const CRefusal refusal = Refusal(options, arguments);
    QCommandLineParser before;
    if (Parse(options, arguments.first(refusal.m_at), before) && !Take(before, info))
        return false;
    info.m_error = refusal.m_why;
    return false;
}

std::optional<int> AnswerCommandLine(const CCommandLineInfo &info)
{
    if (!info.m_error.isEmpty()) {
        std::fprintf(stderr, "palaver: %s\nTry 'palaver --help'.\n", qUtf8Printable(info.m_error));
        return 2;
    }
    if (info.m_help || info.m_version) {
        std::fputs(info.m_help ? qUtf8Printable(CommandLineUsage())
                               : "palaver " PALAVER_VERSION "\n",
                   stdout);
        return 0;
    }
    return std::nullopt;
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
        "  --passphrase-file FILE\n"
        "                       after a --server or --client: the passphrase of\n"
        "                       its room, the first line of FILE, which only its\n"
        "                       owner may read (chmod 600); the window then\n"
        "                       speaks TLS alone, with peers of that passphrase\n"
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
