#pragma once

#include <QMdiSubWindow>

class CDocument;
class CView;

/// The frame of one document window inside the main frame's document area: one
/// tab, holding exactly one view. Deletes itself on close; its view goes first,
/// then its document. User-interface thread only.
class CMDIChildWndEx : public QMdiSubWindow
{
    Q_OBJECT

public:
    CMDIChildWndEx();
    ~CMDIChildWndEx() override;

    /// Puts view into the frame and binds the frame's caption to document's title.
    void Attach(CDocument *document, QWidget *view);

    CDocument *GetActiveDocument() const { return m_document; }
    QWidget *GetActiveView() const { return widget(); }

    /// Lines that arrived while the window was not the current tab; the main frame
    /// counts them and clears them when the window becomes current.
    int UnreadLines() const { return m_unreadLines; }
    void SetUnreadLines(int lines);

signals:
    void UnreadLinesChanged(int lines);

protected:
    /// Asks the document about unsaved changes first.
    void closeEvent(QCloseEvent *event) override;

private:
    CDocument *m_document = nullptr;
    int m_unreadLines = 0;
};
