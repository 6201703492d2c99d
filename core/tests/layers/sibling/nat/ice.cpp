#include "core/nat/ice.h"
#include "core/discovery/lan.h"
