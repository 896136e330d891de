#pragma once

#include "framework/dockpane.h"

#include <string>

class CPalaverDocClient;
class QMenu;
class QPlainTextEdit;
class QPushButton;

/// The pane in which the user writes a message and sends it, with the button
/// "発言" or Ctrl+Enter, through the client of the active client window. The button is
/// enabled exactly while a client window is active. Enter (and Shift+Enter) breaks the line;
/// Tab and Shift+Tab move the focus on, as in a form, so that the keyboard alone reaches the
/// button and the chat windows. The field's context menu also sets the display name put
/// before each message. User-interface thread only.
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
    /// The message of text from name (none when empty): text's line breaks, '\n', become
    /// carriage return and line feed; every other character stays as it is.
    static QString Message(const QString &name, const QString &text);
    /// The payload of Message(name, text), in the wire encoding.
    static std::string Payload(const QString &name, const QString &text);
    /// The text the field holds, character for character: its paragraphs, which Enter
    /// makes, joined by '\n'; no-break spaces, line and paragraph separators within them
    /// stay as typed.
    QString FieldText() const;
    /// Asks for the display name and keeps it in the settings, unless cancelled.
    void OnDisplayName();
    /// The field's standard context menu with the entry that opens OnDisplayName's dialog;
    /// the caller owns it.
    QMenu *CreateEditMenu();
    /// Enables the button exactly when GetClientDoc finds a document.
    void OnUpdateSay();

    QPlainTextEdit *Edit() const { return m_wndEdit; }
    QPushButton *Button() const { return m_wndButton; }

signals:
    /// A message went out through the active client: the text its echo will carry.
    void Said(const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPlainTextEdit *m_wndEdit = nullptr;
    QPushButton *m_wndButton = nullptr;
};
