#include "quilt/host.h"
