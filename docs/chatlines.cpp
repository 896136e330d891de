#include "docs/chatlines.h"
