#include "framework/doctemplate.h"

#include "framework/document.h"
#include "framework/mdichild.h"
#include "framework/mdiframe.h"

CDocTemplate::CDocTemplate(int resourceId,
                           DocumentFactory document,
                           FrameFactory frame,
                           ViewFactory view)
    : m_resourceId(resourceId)
    , m_newDocument(std::move(document))
    , m_newFrame(std::move(frame))
    , m_newView(std::move(view))
{
}

CDocTemplate::~CDocTemplate() = default;

CDocument *CDocTemplate::OpenDocumentFile(const QString &path, bool makeVisible)
{
    if (path.isEmpty())
        return OpenNewDocument([](CDocument &document) { return document.OnNewDocument(); },
                               makeVisible);
    return Open(
        [&path](CDocument &document) {
            if (!document.OnOpenDocument(path))
                return false;
            document.SetPathName(path);
            document.SetModifiedFlag(false);
            return true;
        },
        makeVisible);
}

CDocument *CDocTemplate::OpenNewDocument(const std::function<bool(CDocument &)> &initialise,
                                         bool makeVisible)
{
    return Open(
        [this, &initialise](CDocument &document) {
            document.SetTitle(QStringLiteral("無題%1").arg(++m_untitledCount));
            return initialise(document);
        },
        makeVisible);
}

CDocument *CDocTemplate::Open(const std::function<bool(CDocument &)> &open, bool makeVisible)
{
    CDocument *document = m_newDocument();
    document->SetDocTemplate(this);

    // The frame stays outside the document area until the document has opened,
    // so an abandoned one never shows up as a tab.
    CMDIChildWndEx *frame = m_newFrame();
    QWidget *viewWidget = m_newView();
    auto *view = dynamic_cast<CView *>(viewWidget);
    Q_ASSERT(view);
    document->AddView(view);
    frame->Attach(document, viewWidget);
    view->OnInitialUpdate();

    if (!open(*document)) {
        delete frame; // destroys the view, then the document
        return nullptr;
    }
    if (m_mainFrame)
        m_mainFrame->AddChildFrame(frame, makeVisible);
    else if (makeVisible)
        frame->show();
    return document;
}
