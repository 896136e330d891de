#include "shell/cmdline.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

struct Row
{
    const char *name;
    QStringList args;
    bool ok;
    std::vector<quint16> servers;
    QStringList clients; // "host|port"
    QStringList files;
};

class CommandLine : public ::testing::TestWithParam<Row>
{
};

QStringList Clients(const CCommandLineInfo &info)
{
    QStringList out;
    for (const auto &c : info.m_clients)
        out << c.m_host + "|" + c.m_port;
    return out;
}

} // namespace

TEST_P(CommandLine, Parses)
{
    const Row &row = GetParam();
    CCommandLineInfo info;
    QStringList args{"palaver"};
    args += row.args;
    EXPECT_EQ(ParseCommandLine(args, info), row.ok) << info.m_error.toStdString();
    if (!row.ok) {
        EXPECT_FALSE(info.m_error.isEmpty());
        return;
    }
    EXPECT_EQ(info.m_servers, row.servers);
    EXPECT_EQ(Clients(info), row.clients);
    EXPECT_EQ(info.m_files, row.files);
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    CommandLine,
    ::testing::Values(
        Row{"none", {}, true, {}, {}, {}},
        Row{"servers", {"--server", "10000", "--server=0"}, true, {10000, 0}, {}, {}},
        Row{"clients",
            {"--client", "localhost:10000", "--client=[::1]:10001", "--client", "h:chat"},
            true,
            {},
            {"localhost|10000", "::1|10001", "h|chat"},
            {}},
        Row{"files", {"a.html", "--", "--odd.html"}, true, {}, {}, {"a.html", "--odd.html"}},
        Row{"port too big", {"--server", "65536"}, false, {}, {}, {}},
        Row{"port not a number", {"--server", "x"}, false, {}, {}, {}},
        Row{"server without value", {"--server"}, false, {}, {}, {}},
        Row{"client without port", {"--client", "localhost"}, false, {}, {}, {}},
        Row{"client empty host", {"--client", ":10000"}, false, {}, {}, {}},
        Row{"bare ipv6", {"--client", "::1:10000"}, false, {}, {}, {}},
        Row{"unclosed bracket", {"--client", "[::1:10000"}, false, {}, {}, {}},
        Row{"unknown option", {"--frobnicate"}, false, {}, {}, {}},
        // Qt's own options are taken, with their values, and left to the QApplication.
        Row{"qt options",
            {"-style", "Fusion", "--platform=offscreen", "-reverse", "a.html", "-qwindowtitle", "t",
             "--server", "1"},
            true,
            {1},
            {},
            {"a.html"}},
        Row{"qt option after the end of options",
            {"--", "-style", "b.html"},
            true,
            {},
            {},
            {"-style", "b.html"}}),
    [](const ::testing::TestParamInfo<Row> &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(CommandLineFlags, HelpAndVersion)
{
    CCommandLineInfo info;
    ASSERT_TRUE(ParseCommandLine({"palaver", "--help", "-v"}, info));
    EXPECT_TRUE(info.m_help);
    EXPECT_TRUE(info.m_version);
    EXPECT_FALSE(info.m_style);
    EXPECT_TRUE(CommandLineUsage().contains("--client HOST:PORT"));
}

TEST(CommandLineFlags, AStyleOfTheUsersOwn)
{
    for (const QStringList &arguments :
         {QStringList{"palaver", "-style", "Fusion"}, QStringList{"palaver", "--style=Windows"}}) {
        CCommandLineInfo info;
        ASSERT_TRUE(ParseCommandLine(arguments, info));
        EXPECT_TRUE(info.m_style) << arguments.join(' ').toStdString();
    }
}

TEST(CommandLineFlags, EncodingGivenEmptyOrAbsent)
{
    // An empty --encoding is given (the locale's encoding, over the setting); an
    // absent one leaves the setting in force.
    const std::vector<std::pair<QStringList, std::optional<QString>>> rows = {
        {{"palaver"}, std::nullopt},
        {{"palaver", "--encoding", "CP932"}, QStringLiteral("CP932")},
        {{"palaver", "--encoding=UTF-8", "--client", "h:1"}, QStringLiteral("UTF-8")},
        {{"palaver", "--encoding="}, QString()},
    };
    for (const auto &[args, encoding] : rows) {
        CCommandLineInfo info;
        ASSERT_TRUE(ParseCommandLine(args, info)) << args.join(' ').toStdString();
        EXPECT_EQ(info.m_encoding, encoding) << args.join(' ').toStdString();
    }
    CCommandLineInfo info;
    EXPECT_FALSE(ParseCommandLine({"palaver", "--encoding"}, info));
    EXPECT_TRUE(info.m_error.contains("--encoding"));
    EXPECT_TRUE(CommandLineUsage().contains("--encoding NAME"));
}

// A refusal names the first argument in error, in the program's own words.
TEST(CommandLineFlags, RefusalsNameTheFirstFault)
{
    const std::vector<std::pair<QStringList, QString>> rows = {
        {{"--frob=1", "--server", "x"}, "unknown option: --frob=1"},
        {{"-x"}, "unknown option: -x"},
        {{"---x"}, "unknown option: ---x"},
        {{"--help=1"}, "unknown option: --help=1"},
        {{"-v=2"}, "unknown option: -v=2"},
        {{"-reverse=1"}, "unknown option: -reverse=1"},
        {{"a.html", "--client"}, "--client needs a value"},
        {{"-style"}, "-style needs a value"},
        {{"--server", "x", "--frob"}, "--server: not a port number: x"},
        {{"--client", "h:1", "--client", "h", "--server"},
         "--client: expected HOST:PORT or [IPV6]:PORT, got: h"},
        {{"--encoding", "-x", "--frob"}, "unknown option: --frob"}, // -x is the encoding
        {{"--server", "--frob"}, "--server: not a port number: --frob"},
    };
    for (const auto &[args, error] : rows) {
        CCommandLineInfo info;
        EXPECT_FALSE(ParseCommandLine(QStringList{"palaver"} + args, info))
            << args.join(' ').toStdString();
        EXPECT_EQ(info.m_error, error) << args.join(' ').toStdString();
    }
}

// --passphrase-file belongs to the --server or --client just before it, once; anywhere else it
// is refused.
TEST(CommandLineFlags, PassphraseFilesFollowTheirWindows)
{
    CCommandLineInfo info;
    ASSERT_TRUE(ParseCommandLine({"palaver", "--server", "1", "--passphrase-file", "a", "--server",
                                  "2", "--client", "h:1", "--client", "h:2", "--passphrase-file=b"},
                                 info))
        << info.m_error.toStdString();
    EXPECT_EQ(info.m_serverPassphraseFiles, (std::vector<QString>{"a", ""}));
    ASSERT_EQ(info.m_clients.size(), 2u);
    EXPECT_EQ(info.m_clients[0].m_passphraseFile, "");
    EXPECT_EQ(info.m_clients[1].m_passphraseFile, "b");
    EXPECT_TRUE(CommandLineUsage().contains("--passphrase-file FILE"));

    const std::vector<std::pair<QStringList, QString>> rows = {
        {{"--passphrase-file", "a", "--server", "1"}, "--passphrase-file: give it"},
        {{"--server", "1", "--passphrase-file", "a", "--passphrase-file", "b"},
         "--passphrase-file: give it"},
        {{"--client", "h:1", "--passphrase-file="}, "--passphrase-file: the file name is empty"},
        {{"--client", "h:1", "--passphrase-file"}, "--passphrase-file needs a value"},
    };
    for (const auto &[args, error] : rows) {
        CCommandLineInfo refused;
        EXPECT_FALSE(ParseCommandLine(QStringList{"palaver"} + args, refused))
            << args.join(' ').toStdString();
        EXPECT_TRUE(refused.m_error.startsWith(error)) << refused.m_error.toStdString();
    }
}

// Each window's passphrase is the first line of its file; a file that others may read is
// refused, named, and its content never shown.
TEST(CommandLineFlags, PassphraseFilesAreReadPrivateOnly)
{
    QTemporaryDir folder;
    const QString good = folder.filePath("good");
    const QString readable = folder.filePath("readable");
    for (const QString &path : {good, readable}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the words\nnot these\n");
    }
    ASSERT_TRUE(QFile::setPermissions(good, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(readable, QFile::ReadOwner | QFile::ReadOther));

    CCommandLineInfo info;
    ASSERT_TRUE(ParseCommandLine({"palaver", "--server", "1", "--client", "h:1",
                                  "--passphrase-file", good, "--client", "h:2"},
                                 info));
    CCommandLinePassphrases passphrases;
    QString error;
    ASSERT_TRUE(ReadPassphraseFiles(info, passphrases, error)) << error.toStdString();
    ASSERT_EQ(passphrases.m_servers.size(), 1u);
    ASSERT_EQ(passphrases.m_clients.size(), 2u);
    EXPECT_TRUE(passphrases.m_servers[0].IsEmpty());
    EXPECT_EQ(passphrases.m_clients[0].Utf8(), "the words");
    EXPECT_TRUE(passphrases.m_clients[1].IsEmpty());

    CCommandLineInfo refused;
    ASSERT_TRUE(
        ParseCommandLine({"palaver", "--server", "1", "--passphrase-file", readable}, refused));
    CCommandLinePassphrases none;
    EXPECT_FALSE(ReadPassphraseFiles(refused, none, error));
    EXPECT_TRUE(error.startsWith("--passphrase-file: " + readable + ": ")) << error.toStdString();
    EXPECT_TRUE(error.contains("chmod 600")) << error.toStdString();
    EXPECT_FALSE(error.contains("words"));
}
