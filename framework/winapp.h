#pragma once

#include <QString>

#include <functional>

class QWidget;

/// The application's main window, the owner of dialogs and message boxes
/// created without a parent. User-interface thread only.
QWidget *MainWindow();
void SetMainWindow(QWidget *window);

/// Quitting without questions (a quit signal): from then on no message box or
/// modal dialog opens any more, and code after one that was ended must not go
/// on to open windows or ask anything. Never undone.
bool IsQuitting();
void SetQuitting();

/// The application's title, for message-box captions.
QString AppTitle();

/// Where saved and opened files are remembered: the application sets the
/// handler; without one nothing is remembered.
void SetRecentFileHandler(std::function<void(const QString &)> handler);
void RememberRecentFile(const QString &path);

/// The profile lives below the registry key (the organisation of QSettings) and
/// the application's name; both are set before the first QSettings is made.
void SetRegistryKey(const QString &key);
