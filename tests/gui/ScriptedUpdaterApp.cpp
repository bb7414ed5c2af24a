// The updater's window, content and panel with a scripted engine instead of USB, so that the
// GUI tests can drive a whole update, read the final box and close the window during a step.
//   zq4-scripted-updater complete|failed|busy

#include "ScriptedUpdater.h"

#include <Failures.h>
#include <MainContentComponent.h>
#include <TarvexApplication.h>

namespace
{
    Action scriptedStep (int result)
    {
        Action action;
        action.result = result;
        return action;
    }

    std::unique_ptr<Updater> createEngine (const juce::String& mode)
    {
        auto engine = std::make_unique<ScriptedUpdater> (std::make_shared<EngineLog>());

        Action deviceArrives;
        deviceArrives.result = 1;
        deviceArrives.present = true;
        engine->script ("scan", { deviceArrives });

        if (mode == "failed")
        {
            auto failure = scriptedStep (StepResult::failed);
            failure.resultMessage = failureText (Failure::claimRefused);
            engine->script ("initialise", { failure });
        }
        else if (mode == "busy")
        {
            // A step deaf to the stop for three seconds, like a slow USB request.
            auto busy = scriptedStep (StepResult::erasing);
            busy.busyMilliseconds = 3000;
            engine->script ("initialise", { busy });
        }
        else
        {
            auto tidy = scriptedStep (StepResult::complete);
            tidy.pollInterval = 100;
            engine->script ("initialise", { scriptedStep (StepResult::erasing) })
                   .script ("erase",      { scriptedStep (StepResult::programming) })
                   .script ("program",    { scriptedStep (StepResult::tidyingUp) })
                   .script ("tidyUp",     { tidy });
        }

        return engine;
    }
}

class ScriptedUpdaterApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "ZQ-4 Scripted Updater"; }
    const juce::String getApplicationVersion() override    { return "1.0.2"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String& commandLine) override
    {
        auto panel = std::make_unique<UIComponent> (createEngine (commandLine.trim()), nullptr);
        mainWindow = std::make_unique<TarvexApplication::MainWindow> (
            getApplicationName(), std::make_unique<MainContentComponent> (std::move (panel)));
    }

    void shutdown() override               { mainWindow.reset(); }
    void systemRequestedQuit() override    { quit(); }

private:
    std::unique_ptr<TarvexApplication::MainWindow> mainWindow;
};

START_JUCE_APPLICATION (ScriptedUpdaterApplication)
