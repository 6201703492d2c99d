// Lower folders are allowed.
#include "core/state/z.h"
#include "core/links/x.h"
#include "core/base/y.h"
#include <vector>
