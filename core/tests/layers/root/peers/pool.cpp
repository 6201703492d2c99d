#include "core/core.h"
#include "core/loop.h"
