#include "BusWatch.h"

#if defined (_WIN32)

#include <juce_core/juce_core.h>

#include <windows.h>
#include <dbt.h>
#include <initguid.h>
#include <usbiodef.h>

#include <thread>

struct BusWatch::Native
{
    explicit Native (ListingPace& p)
        : pace (p),
          stop (CreateEventW (nullptr, TRUE, FALSE, nullptr))
    {
        if (stop != nullptr)
            thread = std::thread ([this] { watch(); });
    }

    ~Native()
    {
        if (thread.joinable())
        {
            SetEvent (stop);
            thread.join();
        }

        if (stop != nullptr)
            CloseHandle (stop);
    }

    void watch()
    {
        static const wchar_t* const className = L"ZQ4BusWatch";

        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof (windowClass);
        windowClass.lpfnWndProc = windowProcedure;
        windowClass.hInstance = GetModuleHandleW (nullptr);
        windowClass.lpszClassName = className;

        // Every engine of the process watches through the same class.
        if (RegisterClassExW (&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return;

        HWND window = CreateWindowExW (0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       windowClass.hInstance, nullptr);

        if (window == nullptr)
            return;

        SetWindowLongPtrW (window, GWLP_USERDATA, (LONG_PTR) this);

        DEV_BROADCAST_DEVICEINTERFACE_W filter {};
        filter.dbcc_size = sizeof (filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;

        HDEVNOTIFY registration = RegisterDeviceNotificationW (window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

        // Without reports the pace goes on listing every pass, as it did until now.
        if (registration != nullptr)
            pace.followReports();

        for (;;)
        {
            const auto woken = MsgWaitForMultipleObjects (1, &stop, FALSE, INFINITE, QS_ALLINPUT);

            if (woken != WAIT_OBJECT_0 + 1)
                break;

            MSG message;

            while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW (&message);
        }

        if (registration != nullptr)
            UnregisterDeviceNotification (registration);

        DestroyWindow (window);
    }

    static LRESULT CALLBACK windowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE))
        {
            if (auto* self = reinterpret_cast<Native*> (GetWindowLongPtrW (window, GWLP_USERDATA)))
                self->pace.changeReported (juce::Time::getMillisecondCounterHiRes());

            return TRUE;
        }

        return DefWindowProcW (window, message, wParam, lParam);
    }

    ListingPace& pace;
    HANDLE stop;
    std::thread thread;
};

#else

struct BusWatch::Native
{
    explicit Native (ListingPace&) {}
};

#endif

BusWatch::BusWatch (ListingPace& paceToTell)
    : native (std::make_unique<Native> (paceToTell))
{
}

BusWatch::~BusWatch() = default;
