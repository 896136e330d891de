#pragma once

#include <QObject>
#include <QString>

#include <vector>

class CDocTemplate;
class CView;

/// A document of the document/view layer: a title, a path once saved or opened,
/// and the views that show it. User-interface thread only.
class CDocument : public QObject
{
    Q_OBJECT

public:
    CDocument();
    ~CDocument() override;

    /// Called by the template after the frame and the view exist; false abandons
    /// the new document together with its frame and view, unseen.
    virtual bool OnNewDocument();
    /// Loads the document from path; false abandons it as above.
    virtual bool OnOpenDocument(const QString &path);
    /// Writes the document to path; false when it could not be written (the
    /// document has told the user why).
    virtual bool OnSaveDocument(const QString &path);

    const QString &GetTitle() const { return m_title; }
    void SetTitle(const QString &title);
    const QString &GetPathName() const { return m_pathName; }
    void SetPathName(const QString &path);

    /// Save: to the document's path, or through Save As when it has none.
    bool DoFileSave();
    /// Save As: asks for a path when path is empty; on success the document
    /// takes the path and title, and the path joins the recent-file list.
    bool DoSave(const QString &path);
    /// Before the document closes: with unsaved changes, asks whether to save
    /// them; false when the user cancelled (or saving failed).
    bool SaveModified();
    /// Off while the program closes on a signal: nothing asks, nothing is saved.
    static void SetPromptsEnabled(bool enabled);

    /// The file filter of the open and save dialogs.
    static QString FileFilter();

    virtual bool IsModified() const { return m_modified; }
    virtual void SetModifiedFlag(bool modified = true);

    CDocTemplate *GetDocTemplate() const { return m_template; }
    void SetDocTemplate(CDocTemplate *docTemplate) { m_template = docTemplate; }

    void AddView(CView *view);
    void RemoveView(CView *view);
    const std::vector<CView *> &Views() const { return m_views; }

signals:
    void TitleChanged(const QString &title);

private:
    QString m_title;
    QString m_pathName;
    bool m_modified = false;
    CDocTemplate *m_template = nullptr;
    std::vector<CView *> m_views;
};

/// The view side of the pairing; mixed into a widget class.
class CView
{
public:
    virtual ~CView();

    CDocument *GetDocument() const { return m_document; }
    /// Called by the template once the document is attached, before OnNewDocument.
    virtual void OnInitialUpdate() {}

protected:
    friend class CDocument;
    CDocument *m_document = nullptr;
};
