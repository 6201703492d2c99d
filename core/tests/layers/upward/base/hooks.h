#include "core/base/text.h"
#include "core/ops/ops.h"
