#include "pkg/types/types.h"
