#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

/// Desktop notifications through the freedesktop notification service on the session bus.
/// Where no bus or no service is there, a notification is dropped, and that is said once.
/// The calls go out without waiting for their answers. User-interface thread only.
class CNotifier : public QObject
{
    Q_OBJECT

public:
    /// Most characters of a body; a longer one is cut, with an ellipsis at its end.
    static constexpr qsizetype kBodyCharacters = 200;
    /// Least time between two notifications for the same window, and between two of the
    /// same text for any windows.
    static constexpr std::chrono::milliseconds kInterval{5000};

    /// Uses the session bus, opened at the first notification.
    explicit CNotifier(QObject *parent = nullptr);
    ~CNotifier() override;

    /// Uses bus from now on instead of the session bus.
    void UseBus(const QDBusConnection &bus);

    /// Shows title and body (cut to kBodyCharacters) for window, unless window had one
    /// less than kInterval ago, or body was shown (for any window; then it counts as
    /// window's) or said less than kInterval ago; false then, or when there is no bus.
    bool Notify(const QObject *window, const QString &title, const QString &body);
    /// The user sent text: its echo from the server is no news for kInterval.
    void NoteSaid(const QString &text);

    /// body as a notification carries it.
    static QString ShortBody(const QString &body);

private:
    void AskCapabilities();
    QString BodyText(const QString &body) const;
    void Unavailable(const QString &reason);
    enum class ERecent { None, Notified, Said };
    struct CRecentText
    {
        QElapsedTimer m_since;
        ERecent m_what = ERecent::None;
    };
    ERecent RecentText(const QString &text);

    std::optional<QDBusConnection> m_bus;
    // When each window last had a notification.
    QHash<const QObject *, QElapsedTimer> m_last;
    // When each text was last notified or said, while that is less than kInterval ago.
    QHash<QString, CRecentText> m_recentTexts;
    bool m_toldUnavailable = false;
    // Whether the service reads markup in a body; unknown until it has answered.
    bool m_askedCapabilities = false;
    std::optional<bool> m_markup;
};
