#pragma once

#include <QString>

#include <functional>
#include <memory>

class CDocument;
class CMDIChildWndEx;
class CMDIFrameWndEx;
class CRichEditCntrItem;
class CRichEditDoc;
class QImage;
class QWidget;

/// Creates a document together with its child frame and view, and opens it
/// new or from a file. User-interface thread only.
class CDocTemplate
{
public:
    using DocumentFactory = std::function<CDocument *()>;
    using FrameFactory = std::function<CMDIChildWndEx *()>;
    /// Returns a widget that is also a CView.
    using ViewFactory = std::function<QWidget *()>;
    /// Makes the item that holds a picture pasted into a rich-edit document.
    using ItemFactory =
        std::function<std::unique_ptr<CRichEditCntrItem>(const QImage &, CRichEditDoc *)>;

    CDocTemplate(int resourceId, DocumentFactory document, FrameFactory frame, ViewFactory view);
    virtual ~CDocTemplate();

    /// The template for document class D in frame F with view V.
    template<typename D, typename F, typename V>
    static std::unique_ptr<CDocTemplate> Make(int resourceId)
    {
        return std::make_unique<CDocTemplate>(
            resourceId, [] { return new D; }, [] { return new F; }, [] { return new V; });
    }

    int GetResourceId() const { return m_resourceId; }

    /// The item class of the pictures pasted into this template's documents: I is made
    /// from (image, document). Without one, a document makes plain items.
    template<typename I> void SetContainerInfo()
    {
        m_newItem = [](const QImage &image,
                       CRichEditDoc *document) -> std::unique_ptr<CRichEditCntrItem> {
            return std::make_unique<I>(image, document);
        };
    }
    const ItemFactory &GetContainerInfo() const { return m_newItem; }

    /// The main frame whose document area receives the new windows.
    void SetMainFrame(CMDIFrameWndEx *frame) { m_mainFrame = frame; }

    /// Without a path: a new document (OnNewDocument); with one: that file
    /// (OnOpenDocument). On failure the document, frame and view are destroyed
    /// unseen and null is returned; on success the window is shown if makeVisible.
    CDocument *OpenDocumentFile(const QString &path = {}, bool makeVisible = true);

    /// A new document set up by initialise instead of its OnNewDocument (for a
    /// window opened from the command line without its dialog). False from
    /// initialise abandons it as above.
    CDocument *OpenNewDocument(const std::function<bool(CDocument &)> &initialise,
                               bool makeVisible = true);

private:
    CDocument *Open(const std::function<bool(CDocument &)> &open, bool makeVisible);

    int m_resourceId;
    DocumentFactory m_newDocument;
    FrameFactory m_newFrame;
    ViewFactory m_newView;
    ItemFactory m_newItem;
    CMDIFrameWndEx *m_mainFrame = nullptr;
    int m_untitledCount = 0;
};
