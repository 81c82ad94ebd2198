// (being written)
#include "nvr/core/service.h"
