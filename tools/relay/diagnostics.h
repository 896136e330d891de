#pragma once

// The relay's own lines on stderr ("palaver-relay: listening on ..."), all written here. When
// stderr is the journal's stream (JOURNAL_STREAM names its device and inode, as the service
// manager sets it for a unit whose output goes to the journal), every line starts with the
// journal's priority prefix: "<3>" an error, "<4>" a warning, "<5>" a notice, so that
// `journalctl -p warning` shows what an operator must see. Anywhere else the lines are
// written as they are.

#include <cstdio>
#include <string_view>

enum class Priority {
    Error = 3,
    Warning = 4,
    Notice = 5,
};

/// Whether fd is the stream that journalStream ("DEVICE:INODE", in decimal, the value of
/// JOURNAL_STREAM) names; false for a missing or malformed value.
bool IsJournalStream(int fd, const char *journalStream);

class CDiagnostics
{
public:
    /// file: where the lines go (stderr); whether it is the journal is looked at here, once.
    explicit CDiagnostics(std::FILE *file);

    /// Any thread: "palaver-relay: " and text, each line of text (text may hold several,
    /// without a last '\n') with the prefix when the journal reads them, in one write.
    void Say(Priority priority, std::string_view text) const;

private:
    std::FILE *m_file;
    bool m_journal;
};
