#include "shell/framework/winapp.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QWidget>

namespace {
QPointer<QWidget> g_mainWnd;

QString ProfileKey(const QString &section, const QString &entry)
{
    return section.isEmpty() ? entry : section + QLatin1Char('/') + entry;
}
} // namespace

QWidget *AfxGetMainWnd()
{
    return g_mainWnd;
}

void AfxSetMainWnd(QWidget *window)
{
    g_mainWnd = window;
}

void SetRegistryKey(const QString &key)
{
    QCoreApplication::setOrganizationName(key);
}

int GetProfileInt(const QString &section, const QString &entry, int defaultValue)
{
    QSettings settings;
    bool ok = false;
    const int value = settings.value(ProfileKey(section, entry), defaultValue).toInt(&ok);
    return ok ? value : defaultValue;
}

void WriteProfileInt(const QString &section, const QString &entry, int value)
{
    QSettings settings;
    settings.setValue(ProfileKey(section, entry), value);
}
