#include "framework/winapp.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

namespace {
QPointer<QWidget> g_mainWnd;
std::function<void(const QString &)> g_recentFileHandler;
bool g_quitting = false;
} // namespace

QWidget *MainWindow()
{
    return g_mainWnd;
}

void SetMainWindow(QWidget *window)
{
    g_mainWnd = window;
}

bool IsQuitting()
{
    return g_quitting;
}

void SetQuitting()
{
    g_quitting = true;
}

QString AppTitle()
{
    const QString title = QGuiApplication::applicationDisplayName();
    return title.isEmpty() ? QCoreApplication::applicationName() : title;
}

void SetRecentFileHandler(std::function<void(const QString &)> handler)
{
    g_recentFileHandler = std::move(handler);
}

void RememberRecentFile(const QString &path)
{
    if (g_recentFileHandler)
        g_recentFileHandler(path);
}

void SetRegistryKey(const QString &key)
{
    QCoreApplication::setOrganizationName(key);
}
