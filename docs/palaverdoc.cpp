#include "docs/palaverdoc.h"

#include "docs/palaverview.h"
#include "shell/cntritem.h"

CPalaverDoc::CPalaverDoc() = default;

CPalaverDoc::~CPalaverDoc() = default;

std::unique_ptr<CRichEditCntrItem> CPalaverDoc::CreateClientItem(const QImage &image)
{
    return std::make_unique<CPalaverCntrItem>(image, this);
}

CPalaverView *CPalaverDoc::GetView() const
{
    return static_cast<CPalaverView *>(CRichEditDoc::GetView());
}

void CPalaverDoc::OnMessages(std::list<QString> &lines)
{
    CPalaverView *view = GetView();
    if (!view)
        return;
    // One insertion for the batch: the same text as one line after another at
    // the moving caret, without re-laying out the view per line.
    QString text;
    qsizetype size = 0;
    for (const QString &line : lines)
        size += line.size() + 2;
    text.reserve(size);
    for (const QString &line : lines) {
        text += QLatin1String("\r\n");
        text += line;
    }
    view->ReplaceSel(text, false);
}
