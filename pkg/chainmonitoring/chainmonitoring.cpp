#include "pkg/chainmonitoring/chainmonitoring.h"
