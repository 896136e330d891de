#include "res/settings.h"

#include <QSettings>

#include <algorithm>
#include <limits>

namespace Settings {

namespace {

QString Key(const char *key)
{
    return QLatin1String(key);
}

// An integer entry within [lowest, highest]: the default when it is missing, no number
// or out of that range. The text is read whole, as a 64-bit number, so that a value too
// large for an int is out of range rather than cut to its low bits.
int ReadInt(const QSettings &store,
            const char *key,
            int defaultValue,
            int lowest = std::numeric_limits<int>::min(),
            int highest = std::numeric_limits<int>::max())
{
    const QVariant stored = store.value(Key(key));
    if (!stored.isValid())
        return defaultValue;
    bool ok = false;
    const qlonglong value = stored.toString().trimmed().toLongLong(&ok);
    return ok && value >= lowest && value <= highest ? int(value) : defaultValue;
}

QString RecentFileEntry(int i)
{
    return Key(kRecentFileEntry).arg(i);
}

} // namespace

QString FileName()
{
    return QSettings().fileName();
}

int ApplicationLook()
{
    return ReadInt(QSettings(), kApplicationLook, kDefaultApplicationLook);
}

void SetApplicationLook(int id)
{
    QSettings().setValue(Key(kApplicationLook), id);
}

QString WireEncoding()
{
    return QSettings().value(Key(kWireEncoding)).toString();
}

std::chrono::seconds ConnectTimeout()
{
    return std::chrono::seconds(
        ReadInt(QSettings(), kConnectTimeout, int(kDefaultConnectTimeout.count()),
                int(kMinConnectTimeout.count()), int(kMaxConnectTimeout.count())));
}

int ScrollbackLines()
{
    return ReadInt(QSettings(), kScrollbackLines, kDefaultScrollbackLines, 0, kMaxScrollbackLines);
}

int HistoryLines()
{
    return ReadInt(QSettings(), kHistoryLines, kDefaultHistoryLines, 0, kMaxHistoryLines);
}

QString LogFolder()
{
    return QSettings().value(Key(kLogFolder)).toString();
}

QString ListenAddress()
{
    const QString address = QSettings().value(Key(kListenAddress)).toString().trimmed();
    return address.isEmpty() ? QString::fromLatin1(kDefaultListenAddress) : address;
}

QString DisplayName()
{
    return QSettings().value(Key(kDisplayName)).toString().trimmed();
}

void SetDisplayName(const QString &name)
{
    QSettings().setValue(Key(kDisplayName), name.trimmed());
}

bool ShowTimestamps()
{
    return QSettings().value(Key(kShowTimestamps), kDefaultShowTimestamps).toBool();
}

void SetShowTimestamps(bool show)
{
    QSettings().setValue(Key(kShowTimestamps), show);
}

bool Notifications()
{
    const QVariant value = QSettings().value(Key(kNotifications), kDefaultNotifications);
    // QVariant takes any string but "false" and "0" for true.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return kDefaultNotifications;
}

bool AutoReconnect()
{
    return QSettings().value(Key(kAutoReconnect), kDefaultAutoReconnect).toBool();
}

QStringList RecentFiles()
{
    QSettings store;
    store.beginGroup(Key(kRecentFileGroup));
    QStringList files;
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const QString file = store.value(RecentFileEntry(i)).toString();
        if (!file.isEmpty())
            files.append(file);
    }
    return files;
}

void SetRecentFiles(const QStringList &files)
{
    QSettings store;
    store.beginGroup(Key(kRecentFileGroup));
    for (int i = 1; i <= kRecentFileCount; ++i) {
        if (i <= files.size())
            store.setValue(RecentFileEntry(i), files[i - 1]);
        else
            store.remove(RecentFileEntry(i));
    }
}

COptions Options()
{
    QSettings store;
    store.beginGroup(Key(kOptionsGroup));
    COptions options;
    options.m_menuShadows = store.value(Key(kMenuShadows), options.m_menuShadows).toBool();
    options.m_textLabels = store.value(Key(kTextLabels), options.m_textLabels).toBool();
    options.m_menuAnimation = ReadInt(store, kMenuAnimation, COptions::NoAnimation,
                                      COptions::NoAnimation, COptions::Fade);
    return options;
}

void SetOptions(const COptions &options)
{
    QSettings store;
    store.beginGroup(Key(kOptionsGroup));
    store.setValue(Key(kMenuShadows), options.m_menuShadows);
    store.setValue(Key(kTextLabels), options.m_textLabels);
    store.setValue(Key(kMenuAnimation), options.m_menuAnimation);
}

CWorkspace Workspace()
{
    QSettings store;
    store.beginGroup(Key(kWorkspaceGroup));
    return {store.value(Key(kGeometry)).toByteArray(), store.value(Key(kState)).toByteArray()};
}

void SetWorkspace(const CWorkspace &workspace)
{
    QSettings store;
    store.beginGroup(Key(kWorkspaceGroup));
    store.setValue(Key(kGeometry), workspace.m_geometry);
    store.setValue(Key(kState), workspace.m_state);
}

CToolbars Toolbars(QSettings &store)
{
    CToolbars toolbars;
    store.beginGroup(Key(kToolbarsGroup));
    if (store.contains(Key(kStandardToolbar)))
        toolbars.m_standard = store.value(Key(kStandardToolbar)).toString();
    const int count = std::min(store.beginReadArray(Key(kUserToolbars)), kMaxUserToolbarEntries);
    for (int i = 0; i < count; ++i) {
        store.setArrayIndex(i);
        CUserToolbar toolbar;
        toolbar.m_slot = ReadInt(store, kSlot, -1, 0);
        toolbar.m_name = store.value(Key(kName)).toString();
        toolbar.m_buttons = store.value(Key(kButtons)).toString();
        toolbars.m_user.push_back(toolbar);
    }
    store.endArray();
    store.endGroup();
    return toolbars;
}

void SetToolbars(QSettings &store, const CToolbars &toolbars)
{
    store.beginGroup(Key(kToolbarsGroup));
    store.remove(QString());
    store.setValue(Key(kStandardToolbar), toolbars.m_standard.value_or(QString()));
    store.beginWriteArray(Key(kUserToolbars), int(toolbars.m_user.size()));
    for (std::size_t i = 0; i < toolbars.m_user.size(); ++i) {
        const CUserToolbar &toolbar = toolbars.m_user[i];
        store.setArrayIndex(int(i));
        store.setValue(Key(kSlot), toolbar.m_slot);
        store.setValue(Key(kName), toolbar.m_name);
        store.setValue(Key(kButtons), toolbar.m_buttons);
    }
    store.endArray();
    store.endGroup();
}

} // namespace Settings
