#pragma once

#include <QMainWindow>

class CDocument;
class CMDIChildWndEx;
class QMdiArea;
class QMdiSubWindow;

/// A main window whose document area shows the document windows as closable,
/// movable tabs. Its title is the application title with the active document's
/// title added. User-interface thread only.
class CMDIFrameWndEx : public QMainWindow
{
    Q_OBJECT

public:
    explicit CMDIFrameWndEx(QWidget *parent = nullptr);
    ~CMDIFrameWndEx() override;

    /// The frame of the focused document window, or null when there is none.
    CMDIChildWndEx *GetActiveFrame() const;
    /// The document of the focused document window, or null.
    CDocument *GetActiveDocument() const;

    void AddChildFrame(CMDIChildWndEx *frame, bool makeVisible);
    QMdiArea *MdiArea() const { return m_mdiArea; }
    QList<CMDIChildWndEx *> ChildFrames() const;

    void SetAppTitle(const QString &title);

signals:
    /// The active document window changed (or its title did).
    void ActiveFrameChanged(CMDIChildWndEx *frame);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void OnSubWindowActivated(QMdiSubWindow *window);
    void UpdateFrameTitle();

    QMdiArea *m_mdiArea;
    QString m_appTitle;
};
