#include "STM32USBUpdater.h"
