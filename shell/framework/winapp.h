#pragma once

#include <QString>

class QWidget;

/// The application's main window, the owner of dialogs and message boxes
/// created without a parent. User-interface thread only.
QWidget *AfxGetMainWnd();
void AfxSetMainWnd(QWidget *window);

/// The profile lives below the registry key (the organisation of QSettings) and
/// the application's name; both are set before the first QSettings is made.
void SetRegistryKey(const QString &key);

/// Profile integers: section/entry with a default.
int GetProfileInt(const QString &section, const QString &entry, int defaultValue);
void WriteProfileInt(const QString &section, const QString &entry, int value);
