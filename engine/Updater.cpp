#include "Updater.h"

#include <BinaryData.h>

const char* const Updater::firmwareVersion = "1.3.5";

Updater::Updater()
    : firmwareData (reinterpret_cast<const uint8_t*> (BinaryData::firmware_bin)),
      firmwareSize ((uint32_t) BinaryData::firmware_binSize)
{
    resultMessage = successText();
}

Updater::~Updater() = default;

juce::String Updater::successText()
{
    return juce::String ("ZQ-4 firmware successfully updated to version ")
         + firmwareVersion
         + ".\nSwitch the ZQ-4 off and on again to complete the Update.";
}
