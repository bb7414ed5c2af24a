#include "TarvexApplication.h"

START_JUCE_APPLICATION (TarvexApplication)
