#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

/** Stands in for the real application while the panel is tested: it exists, as it does in the
    program, but a quit request is only counted, so the message loop keeps running for the
    next test.
*/
class TestApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "ZQ-4 panel tests"; }
    const juce::String getApplicationVersion() override    { return "0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }
    void initialise (const juce::String&) override         {}
    void shutdown() override                               {}
    void systemRequestedQuit() override                    { ++quitRequests; }

    static TestApplication& get()   { return *dynamic_cast<TestApplication*> (juce::JUCEApplication::getInstance()); }

    std::atomic<int> quitRequests { 0 };
};
