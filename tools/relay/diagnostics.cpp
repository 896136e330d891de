#include "diagnostics.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

bool IsJournalStream(int fd, const char *journalStream)
{
    if (!journalStream || !*journalStream)
        return false;
    char *end = nullptr;
    const unsigned long long device = std::strtoull(journalStream, &end, 10);
    if (end == journalStream || *end != ':')
        return false;
    const char *inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0')
        return false;
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

CDiagnostics::CDiagnostics(std::FILE *file)
    : m_file(file)
    , m_journal(IsJournalStream(fileno(file), std::getenv("JOURNAL_STREAM")))
{
}

void CDiagnostics::Say(Priority priority, std::string_view text) const
{
    const std::string prefix = m_journal ? "<" + std::to_string(int(priority)) + ">" : "";
    std::string out = prefix + "palaver-relay: ";
    out.reserve(out.size() + text.size() + 1);
    for (const char ch : text) {
        out += ch;
        if (ch == '\n')
            out += prefix;
    }
    out += '\n';
    // One write of whole lines, so that lines from different threads never mix.
    std::fwrite(out.data(), 1, out.size(), m_file);
    std::fflush(m_file);
}
