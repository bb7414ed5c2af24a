/* Preloaded into the program under test: makes libusb_get_device_list fail now and then, as
   one misbehaving device makes a whole listing fail on Windows. The test sets the pattern and
   reads the counts through the functions below, which it finds at run time; without this
   library preloaded it finds none of them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <stdatomic.h>

static atomic_int failing;      /* of every `period` listings, the first `failing` fail */
static atomic_int period = 1;
static atomic_long listings;
static atomic_long failed;

void failingListingPattern (int failingListings, int outOf)
{
    failing = failingListings;
    period = outOf > 0 ? outOf : 1;
}

long failedListings (void)
{
    return failed;
}

typedef ssize_t (*Listing) (libusb_context*, libusb_device***);
static Listing realListing;

__attribute__ ((constructor)) static void findRealListing (void)
{
    realListing = (Listing) dlsym (RTLD_NEXT, "libusb_get_device_list");
}

ssize_t libusb_get_device_list (libusb_context* context, libusb_device*** list)
{
    if (realListing == NULL || listings++ % period < failing)
    {
        ++failed;
        return LIBUSB_ERROR_OTHER;
    }

    return realListing (context, list);
}
