#include "LibusbMessages.h"
#include "Updater.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
    // libusb hands its callback the context but no data of the caller's, so the routes are
    // looked up by context. libusb may call from a thread of its own (the hot-plug monitor);
    // the lock keeps a route from ending while a message goes through it.
    std::mutex routesLock;
    std::vector<std::pair<libusb_context*, Updater*>> routes;
}

LibusbMessages::LibusbMessages (libusb_context* c, Updater& r)
    : context (c), recipient (r)
{
    {
        const std::lock_guard<std::mutex> lock (routesLock);
        routes.emplace_back (context, &recipient);
    }

    libusb_set_log_cb (context, receive, LIBUSB_LOG_CB_CONTEXT);
}

LibusbMessages::~LibusbMessages()
{
    libusb_set_log_cb (context, nullptr, LIBUSB_LOG_CB_CONTEXT);

    const std::lock_guard<std::mutex> lock (routesLock);
    routes.erase (std::remove (routes.begin(), routes.end(), std::make_pair (context, &recipient)), routes.end());
}

void LIBUSB_CALL LibusbMessages::receive (libusb_context* context, enum libusb_log_level level, const char* text)
{
    if (level != LIBUSB_LOG_LEVEL_ERROR || text == nullptr)
        return;

    const std::lock_guard<std::mutex> lock (routesLock);

    for (auto& route : routes)
        if (route.first == context)
            route.second->note (juce::String::fromUTF8 (text).trimEnd());
}
