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

protected:
    /// Asks the document about unsaved changes first.
    void closeEvent(QCloseEvent *event) override;

private:
    CDocument *m_document = nullptr;
};
