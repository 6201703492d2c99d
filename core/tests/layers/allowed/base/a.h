// Same folder and core/core.h are allowed everywhere.
#include "core/base/b.h"
#include "core/core.h"
