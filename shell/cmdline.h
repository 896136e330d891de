#pragma once

#include "conversation/passphrase.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

/// What the command line asks for.
struct CCommandLineInfo
{
    struct CClientTarget
    {
        QString m_host;
        QString m_port;
        QString m_passphraseFile; // --passphrase-file FILE after it; empty: none
    };

    std::vector<quint16> m_servers;               // --server PORT, in order
    std::vector<QString> m_serverPassphraseFiles; // --passphrase-file FILE after each; empty: none
    std::vector<CClientTarget> m_clients;         // --client HOST:PORT, in order
    QStringList m_files;                          // saved conversations to open
    std::optional<QString> m_encoding; // --encoding NAME: the wire encoding; empty: the locale's
    bool m_help = false;
    bool m_version = false;
    bool m_style = false; // -style NAME: a widget style of the user's own, which the looks keep
    QString m_error;      // why the command line was refused; empty when it was not
};

/// Any thread. Parses the program's arguments (the first is the program); false
/// with m_error set on a bad option or value. Qt's own options (-style NAME,
/// -platform NAME and the others a QApplication takes) are accepted and left out.
bool ParseCommandLine(const QStringList &arguments, CCommandLineInfo &info);

/// Any thread. Answers what needs no window: a refusal (m_error) on standard error,
/// exit code 2; the usage (--help) or the version (--version) on standard output,
/// exit code 0. None when the program is to start.
std::optional<int> AnswerCommandLine(const CCommandLineInfo &info);

/// The passphrases that --passphrase-file gives the windows of the command line, in the order
/// of their options; an empty one for a window without.
struct CCommandLinePassphrases
{
    std::vector<CPassphrase> m_servers;
    std::vector<CPassphrase> m_clients;
};

/// Any thread. Reads each passphrase file of info (CChat::ReadSecretFile); false with error
/// set (naming the file, never its content) on the first that is refused, such as one that
/// others may read.
bool ReadPassphraseFiles(const CCommandLineInfo &info,
                         CCommandLinePassphrases &passphrases,
                         QString &error);

/// "HOST:PORT", or "[IPV6]:PORT" for an IPv6 address; false when either part is
/// missing or an IPv6 address lacks its brackets.
bool ParseHostPort(const QString &text, CCommandLineInfo::CClientTarget &target);

/// The text of --help.
QString CommandLineUsage();
