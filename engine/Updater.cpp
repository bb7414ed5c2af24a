#include "Updater.h"
#include "UserTexts.h"

#include <BinaryData.h>
#include <FirmwareImage.h>

const char* const Updater::firmwareVersion = ZQ4_FIRMWARE_VERSION;   // resources/CMakeLists.txt

Updater::Updater()
    : firmwareData (reinterpret_cast<const uint8_t*> (BinaryData::firmware_bin)),
      firmwareSize ((uint32_t) BinaryData::firmware_binSize),
      firmwareBase (FirmwareImage::base)
{
    resultMessage = successText();
}

Updater::~Updater() = default;

juce::String Updater::successText()
{
    return UserTexts::updated (firmwareVersion);
}
