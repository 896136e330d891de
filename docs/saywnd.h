#pragma once

#include "framework/dockpane.h"

#include <string>

class CPalaverDocClient;
class QMenu;
class QPlainTextEdit;
class QPushButton;

/// The pane in which the user writes a message and sends it, with the button
/// "発言", through the client of the active client window. The button is enabled
/// exactly while a client window is active. The field's context menu also sets the display
/// name put before each message. User-interface thread only.
class CSayWnd : public CDockablePane
{
    Q_OBJECT

public:
    explicit CSayWnd(QWidget *parent = nullptr);

    /// Builds the entry field above the 30-pixel button; false if that failed.
    bool OnCreate();

    /// The client document of the main frame's active chat window, or null.
    CPalaverDocClient *GetClientDoc() const;

    /// Sends the field's text, not cleared, through the active client: unchanged, or after
    /// the display name and ": " when the settings name one.
    void OnSay();
    /// The payload of a message of text from name (none when empty), in the wire encoding.
    static std::string Payload(const QString &name, const QString &text);
    /// Asks for the display name and keeps it in the settings, unless cancelled.
    void OnDisplayName();
    /// The field's standard context menu with the entry that opens OnDisplayName's dialog;
    /// the caller owns it.
    QMenu *CreateEditMenu();
    /// Enables the button exactly when GetClientDoc finds a document.
    void OnUpdateSay();

    QPlainTextEdit *Edit() const { return m_wndEdit; }
    QPushButton *Button() const { return m_wndButton; }

private:
    QPlainTextEdit *m_wndEdit = nullptr;
    QPushButton *m_wndButton = nullptr;
};
