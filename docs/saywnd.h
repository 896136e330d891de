#pragma once

#include "framework/dockpane.h"

class CPalaverDocClient;
class QPlainTextEdit;
class QPushButton;

/// The pane in which the user writes a message and sends it, with the button
/// "発言", through the client of the active client window. The button is enabled
/// exactly while a client window is active. User-interface thread only.
class CSayWnd : public CDockablePane
{
    Q_OBJECT

public:
    explicit CSayWnd(QWidget *parent = nullptr);

    /// Builds the entry field above the 30-pixel button; false if that failed.
    bool OnCreate();

    /// The client document of the main frame's active chat window, or null.
    CPalaverDocClient *GetClientDoc() const;

    /// Sends the field's text, unchanged and not cleared, through the active client.
    void OnSay();
    /// Enables the button exactly when GetClientDoc finds a document.
    void OnUpdateSay();

    QPlainTextEdit *Edit() const { return m_wndEdit; }
    QPushButton *Button() const { return m_wndButton; }

private:
    QPlainTextEdit *m_wndEdit = nullptr;
    QPushButton *m_wndButton = nullptr;
};
