#include "MainContentComponent.h"

MainContentComponent::MainContentComponent()
{
    uiComponent = std::make_unique<UIComponent>();
    addAndMakeVisible (*uiComponent);
    setSize (400, 200);
}

MainContentComponent::~MainContentComponent()
{
    uiComponent.reset();
}

void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void MainContentComponent::resized()
{
    // The panel sizes itself and stays at the top left corner.
}
