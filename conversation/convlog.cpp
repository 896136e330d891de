#include "conversation/convlog.h"

#include "res/elide.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Reason(int error)
{
    char buffer[256];
    // The GNU strerror_r: the text may or may not be in buffer.
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// The bytes one line takes while it waits to be written, about.
std::size_t Cost(const QString &line)
{
    return std::size_t(line.size()) * sizeof(QChar) + 64;
}

bool Unsafe(char32_t c)
{
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        break;
    }
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Each folder of path that is missing, private to the user; true when path is a folder.
bool MakeFolder(const QString &path, int *error)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? native : native.left(slash);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) {
            *error = errno;
            return false;
        }
        if (slash < 0)
            break;
    }
    struct stat info;
    if (::stat(native.constData(), &info) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace

CConvLog::CConvLog(QString folder, Report report, Today today)
    : m_folder(std::move(folder))
    , m_report(std::move(report))
    , m_today(std::move(today))
{
    m_writer = std::thread(&CConvLog::Run, this);
}

CConvLog::~CConvLog()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_writer.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void CConvLog::Hand(const QString &title)
{
    if (m_collected.empty())
        return;
    std::size_t cost = 0;
    for (const QString &line : m_collected)
        cost += Cost(line);
    const QDate today = m_today();
    CBatch batch{title, today, {}, 0};
    batch.m_lines.swap(m_collected);
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_queued + cost > kMaxQueued && !m_queue.empty()) {
            // The disk is far behind: these lines are left out; the writer notes how many.
            m_skipped += batch.m_lines.size();
            report = !std::exchange(m_behindReported, true);
        } else {
            batch.m_skipped = std::exchange(m_skipped, 0);
            m_queued += cost;
            m_queue.push_back(std::move(batch));
        }
    }
    m_wake.notify_one();
    if (report && m_report) {
        m_report(QStringLiteral(
                     "会話のログ「%1」への書き込みが追いつかないため、一部の行を記録していません。")
                     .arg(ElideForMessage(QDir::toNativeSeparators(
                         QDir(m_folder).filePath(FileName(title, today))))));
    }
    // The lines left out are freed here, on this thread, as the writer would have.
}

QString CConvLog::FileName(const QString &title, QDate date)
{
    QString name;
    name.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        const QChar c = title.at(i);
        if (c.isHighSurrogate() && i + 1 < title.size() && title.at(i + 1).isLowSurrogate()) {
            if (Unsafe(QChar::surrogateToUcs4(c, title.at(i + 1))))
                name += QLatin1Char('_');
            else
                name += QStringView(title).mid(i, 2);
            ++i;
            continue;
        }
        name += c.isSurrogate() || Unsafe(c.unicode()) ? QLatin1Char('_') : c;
    }
    name = name.trimmed();
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('_');
    // Whole characters only, within the byte bound.
    while (name.toUtf8().size() > kMaxTitleBytes) {
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    }
    if (name.isEmpty())
        name = QStringLiteral("palaver");
    return QStringLiteral("%1 %2.log").arg(name, date.toString(QStringLiteral("yyyy-MM-dd")));
}

QString CConvLog::CurrentPath() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

void CConvLog::Run()
{
    std::vector<CBatch> batches;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, and everything is written
            batches.swap(m_queue);
            m_queued = 0;
        }
        for (CBatch &batch : batches) {
            if (!m_failed && !Write(batch))
                m_failed = true;
        }
        // The lines are freed here, off the user-interface thread.
        batches.clear();
    }
}

bool CConvLog::Write(CBatch &batch)
{
    if ((m_fd < 0 || batch.m_date != m_fileDate) && !OpenFor(batch))
        return false;
    QByteArray bytes;
    std::size_t characters = 0;
    for (const QString &line : batch.m_lines)
        characters += std::size_t(line.size()) + 1;
    bytes.reserve(qsizetype(characters * 3 + 80));
    if (batch.m_skipped) {
        bytes += QStringLiteral("（ここで %1 行を記録できませんでした）\n")
                     .arg(batch.m_skipped)
                     .toUtf8();
    }
    for (QString &line : batch.m_lines) {
        // As the view shows it: the breaks inside a line start new lines.
        if (line.contains(QLatin1Char('\r'))) {
            line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            line.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        }
        bytes += line.toUtf8();
        bytes += '\n';
    }
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, std::size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            Fail(QStringLiteral("会話のログ「%1」に書き込めません。%2")
                     .arg(ElideForMessage(QDir::toNativeSeparators(CurrentPath())),
                          Reason(written < 0 ? errno : ENOSPC)));
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

bool CConvLog::OpenFor(const CBatch &batch)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    const QString path = QDir(m_folder).filePath(FileName(batch.m_title, batch.m_date));
    {
        std::lock_guard lock(m_mutex);
        m_path = path;
    }
    int error = 0;
    if (!MakeFolder(m_folder, &error)) {
        Fail(QStringLiteral("会話のログのフォルダ「%1」を作れません。%2")
                 .arg(ElideForMessage(QDir::toNativeSeparators(m_folder)), Reason(error)));
        return false;
    }
    // The name is predictable and the folder may be one that others can write to: a link
    // planted there is not followed, and only a file of the user's own, with no other name,
    // is appended to, so the peers' lines can go into no other file. Not blocking: a FIFO
    // in the log's place would hold the writer, and closing the window with it, until
    // someone read it.
    m_fd = ::open(QFile::encodeName(path).constData(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0600);
    QString reason;
    if (m_fd < 0) {
        reason =
            errno == ELOOP ? QStringLiteral("シンボリック リンクはたどりません。") : Reason(errno);
    } else {
        struct stat info;
        if (::fstat(m_fd, &info) != 0)
            reason = Reason(errno);
        else if (!S_ISREG(info.st_mode))
            reason = QStringLiteral("通常のファイルではありません。");
        else if (info.st_uid != ::geteuid())
            reason = QStringLiteral("ほかのユーザーのファイルです。");
        else if (info.st_nlink != 1)
            reason = QStringLiteral("ほかの名前 (ハード リンク) もあるファイルです。");
        if (!reason.isEmpty()) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    if (m_fd < 0) {
        Fail(QStringLiteral("会話のログ「%1」を開けません。%2")
                 .arg(ElideForMessage(QDir::toNativeSeparators(path)), reason));
        return false;
    }
    ::fcntl(m_fd, F_SETFL, O_APPEND);
    m_fileDate = batch.m_date;
    return true;
}

void CConvLog::Fail(const QString &line)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Once: the window's log stays off from here on.
    if (m_report) {
        const QString off = QStringLiteral("このウィンドウの会話は、これ以上記録しません。");
        m_report(line.endsWith(QChar(0x3002)) ? line + off : line + QLatin1Char(' ') + off);
    }
}
