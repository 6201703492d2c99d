#include "core/base/hooks.h"
