#include "MemoryLayoutParser.h"
