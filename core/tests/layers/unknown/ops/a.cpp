#include "core/internal/loop.h"
