#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainContentComponent;
class AtspiBridge;

/** The application object: creates the one main window and ends when it is closed or when
    the updater panel's thread asks it to. Several copies may run at once.
*/
class TarvexApplication  : public juce::JUCEApplication
{
public:
    TarvexApplication();
    ~TarvexApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    //==============================================================================
    /** The one window: a native title bar with a close button only, holding the panel. */
    class MainWindow  : public juce::DocumentWindow
    {
    public:
        /** Shows the window with the updater panel and its STM32 DFU engine. */
        explicit MainWindow (const juce::String& name);

        /** Shows the window with the given content (tests give it a scripted engine). */
        MainWindow (const juce::String& name, std::unique_ptr<MainContentComponent> content);

        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        void paintBeforeShowing();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
    // Linux screen readers' way to the window (empty elsewhere).
    std::unique_ptr<AtspiBridge> screenReaderBridge;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TarvexApplication)
};
