#include "TestApplication.h"

#include <gtest/gtest.h>

namespace
{
    juce::JUCEApplicationBase* createTestApplication()
    {
        return new TestApplication();
    }
}

// Set up as the program is: with an application factory JUCE runs as a standalone app, so
// xlib is initialised for threads and JUCE's own X error handlers are installed (without them
// xlib's default handler ends the process on the first X error). The calling thread is the
// message thread, as in the program.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    juce::JUCEApplicationBase::createInstance = &createTestApplication;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<juce::JUCEApplicationBase> application (juce::JUCEApplicationBase::createInstance());

    const int result = RUN_ALL_TESTS();

    application.reset();
    return result;
}
