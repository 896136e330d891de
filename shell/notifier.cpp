#include "shell/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// The service chooses how long a notification stays.
constexpr int kDefaultExpiry = -1;

} // namespace

CNotifier::CNotifier(QObject *parent)
    : QObject(parent)
{
}

CNotifier::~CNotifier() = default;

void CNotifier::UseBus(const QDBusConnection &bus)
{
    m_bus = bus;
}

QString CNotifier::ShortBody(const QString &body)
{
    if (body.size() <= kBodyCharacters)
        return body;
    qsizetype cut = kBodyCharacters - 1;
    if (body.at(cut).isLowSurrogate())
        --cut;
    return body.left(cut) + QChar(0x2026);
}

// A text that another window has just notified stands for this window's notification too:
// this window waits its pause as if it had shown it. The echo of what the user said does not.
bool CNotifier::Notify(const QObject *window, const QString &title, const QString &body)
{
    auto last = m_last.find(window);
    if (last != m_last.end() && !last->hasExpired(kInterval.count()))
        return false;
    const ERecent recent = RecentText(body);
    if (recent == ERecent::Said)
        return false;
    if (recent == ERecent::None) {
        if (!m_bus)
            m_bus = QDBusConnection::sessionBus();
        if (!m_bus->isConnected()) {
            Unavailable(m_bus->lastError().message());
            return false;
        }
    }
    if (last == m_last.end()) {
        last = m_last.insert(window, QElapsedTimer());
        connect(window, &QObject::destroyed, this, [this, window] { m_last.remove(window); });
    }
    last->start();
    if (recent == ERecent::Notified)
        return false;
    CRecentText &shown = m_recentTexts[body];
    shown.m_since.start();
    shown.m_what = ERecent::Notified;
    if (!m_askedCapabilities)
        AskCapabilities();

    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                       QLatin1String(kInterface), QStringLiteral("Notify"));
    QVariantMap hints;
    // Names the installed desktop entry, whose icon and name the service may show.
    hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    call << QGuiApplication::applicationDisplayName() << uint(0) << QString() << title
         << BodyText(ShortBody(body)) << QStringList() << hints << kDefaultExpiry;
    auto *watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *done) {
                if (done->isError())
                    Unavailable(done->error().message());
                done->deleteLater();
            });
    return true;
}

void CNotifier::NoteSaid(const QString &text)
{
    RecentText(text);
    CRecentText &recent = m_recentTexts[text];
    recent.m_since.start();
    recent.m_what = ERecent::Said;
}

// Forgets the texts whose time is up, then looks text up among the others.
CNotifier::ERecent CNotifier::RecentText(const QString &text)
{
    m_recentTexts.removeIf(
        [](const auto &entry) { return entry.value().m_since.hasExpired(kInterval.count()); });
    const auto found = m_recentTexts.constFind(text);
    return found == m_recentTexts.constEnd() ? ERecent::None : found->m_what;
}

// A service that reads markup in bodies ("body-markup") would take a peer's "<a href=...>"
// or "<img src=...>" for its own: there the body's text is escaped. Until the service has
// said what it reads, it is escaped too; a service that reads no markup gets it as it is.
void CNotifier::AskCapabilities()
{
    m_askedCapabilities = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
        QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *done) {
                const QDBusPendingReply<QStringList> reply = *done;
                if (!reply.isError())
                    m_markup = reply.value().contains(QStringLiteral("body-markup"));
                done->deleteLater();
            });
}

QString CNotifier::BodyText(const QString &body) const
{
    return m_markup.value_or(true) ? body.toHtmlEscaped() : body;
}

void CNotifier::Unavailable(const QString &reason)
{
    if (m_toldUnavailable)
        return;
    m_toldUnavailable = true;
    qWarning("デスクトップ通知を出せません: %s", qUtf8Printable(reason));
}
