// Tests are not checked.
#include "core/loop.h"
#include "core/ops/o.h"
