#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QPlainTextEdit;

/// What to look for and how: one search, as the dialog sets it and F3 repeats it.
struct CFindOptions
{
    QString m_findWhat;
    QString m_replaceWith;
    bool m_matchCase = false;
    bool m_wholeWord = false;
    bool m_searchDown = true;
};

/// The modeless find dialog, or with replace the find-and-replace dialog. It only
/// collects the options and asks; the controller does the searching. Deletes
/// itself when closed. User-interface thread only.
class CFindReplaceDlg : public QDialog
{
    Q_OBJECT

public:
    CFindReplaceDlg(bool replace, const CFindOptions &options, QWidget *parent = nullptr);

    bool IsReplace() const { return m_replace; }
    CFindOptions Options() const;
    /// Puts the text to find in the field, selected, and the focus on it.
    void SetFindWhat(const QString &text);

    QLineEdit *FindEdit() const { return m_findEdit; }
    QLineEdit *ReplaceEdit() const { return m_replaceEdit; }
    QCheckBox *MatchCaseBox() const { return m_matchCase; }
    QCheckBox *WholeWordBox() const { return m_wholeWord; }
    QRadioButton *UpButton() const { return m_up; }
    QRadioButton *DownButton() const { return m_down; }
    QPushButton *FindNextButton() const { return m_findNext; }
    QPushButton *ReplaceButton() const { return m_replaceOne; }
    QPushButton *ReplaceAllButton() const { return m_replaceAll; }
    QPushButton *CancelButton() const { return m_cancel; }

signals:
    void FindNextRequested();
    void ReplaceRequested();
    void ReplaceAllRequested();

private:
    void UpdateButtons();

    const bool m_replace;
    QLineEdit *m_findEdit;
    QLineEdit *m_replaceEdit = nullptr;
    QCheckBox *m_matchCase;
    QCheckBox *m_wholeWord;
    QRadioButton *m_up;
    QRadioButton *m_down;
    QPushButton *m_findNext;
    QPushButton *m_replaceOne = nullptr;
    QPushButton *m_replaceAll = nullptr;
    QPushButton *m_cancel;
};

/// Find, find next and replace on the text edit that target names at the moment
/// of each action (the active chat view, or null when there is none). Keeps the
/// last search, so FindNext repeats it once the dialog is gone. A search runs
/// from the selection to the end (or the start, searching up) and wraps around
/// once; finding nothing says so in a message box. User-interface thread only.
class CFindController : public QObject
{
    Q_OBJECT

public:
    CFindController(QWidget *owner, std::function<QPlainTextEdit *()> target);
    ~CFindController() override;

    /// Opens the find dialog (or brings it up), primed with the selected text.
    void Find();
    /// Opens the find-and-replace dialog, primed with the selected text.
    void Replace();
    /// Repeats the last search on the target; without one, opens the find dialog.
    /// True when it found the text.
    bool FindNext();

    /// The open dialog, or null.
    CFindReplaceDlg *Dialog() const { return m_dialog; }
    const CFindOptions &LastSearch() const { return m_last; }

    /// Selects the next match in edit after its selection, wrapping around once.
    static bool FindIn(QPlainTextEdit *edit, const CFindOptions &options);
    /// Replaces the selection when it is a match, then selects the next match.
    /// False when no further match was found (a replacement may still have happened).
    static bool ReplaceIn(QPlainTextEdit *edit, const CFindOptions &options);
    /// Replaces every match in the whole text as one undoable step; returns their number.
    static int ReplaceAllIn(QPlainTextEdit *edit, const CFindOptions &options);

private:
    void OpenDialog(bool replace);
    void OnFindNext();
    void OnReplace();
    void OnReplaceAll();
    void TakeOptions();
    /// The target to change; null (after a beep) when there is none or it is read-only.
    QPlainTextEdit *WritableTarget() const;
    void ReportNotFound();

    QWidget *m_owner;
    std::function<QPlainTextEdit *()> m_target;
    CFindOptions m_last;
    QPointer<CFindReplaceDlg> m_dialog;
};
