#include "quoin/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Quoin {

void SetUpAllocator()
{
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
#endif
}

} // namespace Quoin
