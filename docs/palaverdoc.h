#pragma once

#include "quoin/message.h"
#include "shell/framework/richedit.h"

#include <QString>

#include <list>

class CPalaverView;

/// The base of the two chat documents. Network callbacks post finished lines
/// from their I/O threads; the lines arrive here in batches on the user-interface
/// thread and are appended to the chat view.
class CPalaverDoc : public CRichEditDoc, public Quoin::CQPostMessageToUIThread<QString>
{
    Q_OBJECT

public:
    CPalaverDoc();
    ~CPalaverDoc() override;

    /// User-interface thread: a new item for a picture pasted into the view.
    std::unique_ptr<CRichEditCntrItem> CreateClientItem(const QImage &image) override;

    CPalaverView *GetView() const;

protected:
    /// User-interface thread: each line, preceded by a line break, replaces the
    /// view's selection; lines that find no view are dropped.
    void OnMessages(std::list<QString> &lines) override;
};
