// The top includes what it starts.
#include "core/ops/o.h"
#include "core/loop.h"
