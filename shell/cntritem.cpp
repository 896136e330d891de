#include "shell/cntritem.h"

CPalaverCntrItem::CPalaverCntrItem(const QImage &image, CRichEditDoc *container)
    : CRichEditCntrItem(image, container)
{
}
