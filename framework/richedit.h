#pragma once

#include "framework/document.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <chrono>
#include <memory>
#include <vector>

class CRichEditDoc;
class QPrinter;

/// An object embedded in a rich-text document: a pasted picture. Owned by its document.
class CRichEditCntrItem
{
public:
    CRichEditCntrItem(const QImage &image = {}, CRichEditDoc *container = nullptr);
    virtual ~CRichEditCntrItem();

    const QImage &GetImage() const { return m_image; }
    CRichEditDoc *GetDocument() const { return m_container; }
    /// The name under which the picture is stored in the text ("palaver-item:N").
    const QString &GetName() const { return m_name; }

private:
    friend class CRichEditDoc;
    QImage m_image;
    CRichEditDoc *m_container;
    QString m_name;
};

/// A rich-text editing view: the text of its document lives in this control. Only the
/// lines in sight are laid out, so the cost of adding a line or scrolling does not grow
/// with the length of the text, and any number of lines fits. Character formats and
/// pictures show; page layout (tables, frames, block margins) does not, and is kept only
/// for printing and saving. User-interface thread only.
class CRichEditView : public QPlainTextEdit, public CView
{
    Q_OBJECT

public:
    explicit CRichEditView(QWidget *parent = nullptr);

    CRichEditDoc *GetDocument() const;

    /// Replaces the selection with text (or inserts it at the caret); the caret
    /// ends after it. Line feeds start new paragraphs. Without canUndo the
    /// insertion cannot be undone and leaves the modified flag as it was.
    ///
    /// With more, the paragraph the caret ends in is not whole yet: the next ReplaceSel
    /// goes on with it (a line too long for one insertion comes a piece at a time, without
    /// line breaks between the pieces). Until then that paragraph is not laid out and shows
    /// no lines, so that a line of millions of characters is laid out once, when it is
    /// whole, not once per piece.
    void ReplaceSel(const QString &text, bool canUndo = false, bool more = false);

    /// Between BeginInsertions and the EndInsertions that closes it, ReplaceSel only
    /// changes the text: the scroll bars and the lines in sight catch up once, at
    /// EndInsertions (or, when insertions end faster than frames, at the end of the
    /// frame), as if each insertion had shown; the caret ends after the last insertion. So
    /// lines added in a row are laid out for the screen once, not once per insertion.
    /// Nothing may run the event loop in between.
    void BeginInsertions();
    void EndInsertions();

    /// Longest run of characters without a place to wrap that the view wraps as it wraps
    /// words: looking for a place to wrap costs time in the square of a run's length (a
    /// run of 300,000 characters took seconds), so the lines of a longer run are broken
    /// anywhere, at the window's edge. The text itself stays as it came.
    static constexpr qsizetype kLongestRun = 1000;

    /// Lays out and prints the text on printer, on its paper, in its orientation and
    /// within its margins, as its page layout holds them.
    void Print(QPrinter *printer) const;
    /// The print dialog for printer, then the text on it. The dialog's choices (printer,
    /// copies, pages, sides) stay on printer for the next time.
    void OnFilePrint(QPrinter *printer);
    /// The print preview of the text on printer; what is changed in it stays on printer.
    void OnFilePrintPreview(QPrinter *printer);

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void ShowCaret(const QTextCursor &cursor);
    void ShowInsertions();

    int m_insertions = 0;
    // The last paint that EndInsertions let through; a frame of a screen.
    QElapsedTimer m_painted;
    static constexpr std::chrono::milliseconds kFrameTime{16};
    // The caret as ReplaceSel left it, while insertions are open.
    QTextCursor m_caret;
    // A frame is under way: the view's area takes no repaints until it ends.
    bool m_frameDue = false;
    // Insertions ended during it, to be shown when it ends.
    bool m_showDue = false;
};

/// A document whose text is held by its rich-edit view, with the embedded items
/// that the user pasted into it.
class CRichEditDoc : public CDocument
{
    Q_OBJECT

public:
    CRichEditDoc();
    ~CRichEditDoc() override;

    /// The document's first rich-edit view, or null once it has none.
    CRichEditView *GetView() const;

    /// Makes the item that holds a pasted picture, of the class its template names
    /// (SetContainerInfo); the document takes ownership.
    virtual std::unique_ptr<CRichEditCntrItem> CreateClientItem(const QImage &image);
    /// Takes ownership of item and gives it its name; returns it.
    CRichEditCntrItem *AddItem(std::unique_ptr<CRichEditCntrItem> item);
    const std::vector<std::unique_ptr<CRichEditCntrItem>> &Items() const { return m_items; }

    /// The text and pictures of the view, as a saved conversation (HTML with the
    /// pictures embedded); a failure is reported in a message box.
    bool OnSaveDocument(const QString &path) override;
    /// A saved conversation (or any HTML or text file) into the view; each
    /// picture becomes an item of this document. Failures as above.
    bool OnOpenDocument(const QString &path) override;

    bool IsModified() const override;
    void SetModifiedFlag(bool modified = true) override;

private:
    std::vector<std::unique_ptr<CRichEditCntrItem>> m_items;
    int m_nextItem = 1;
};
