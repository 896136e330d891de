#pragma once

#include "framework/richedit.h"

/// A picture pasted into a chat view; owned by the chat window's document.
class CPalaverCntrItem : public CRichEditCntrItem
{
public:
    explicit CPalaverCntrItem(const QImage &image = {}, CRichEditDoc *container = nullptr);
};
