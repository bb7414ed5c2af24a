// When the engine lists the bus: every pass until changes are reported, then after each
// reported change and otherwise now and then.
#include <ListingPace.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
    /** The passes (at these times) on which the pace lets the engine list. */
    std::vector<double> listingsAt (ListingPace& pace, double from, double to, double step)
    {
        std::vector<double> listed;

        for (double now = from; now < to; now += step)
            if (pace.due (now))
                listed.push_back (now);

        return listed;
    }
}

TEST (ListingPace, ListsEveryPassUntilChangesAreReported)
{
    ListingPace pace;
    EXPECT_EQ (listingsAt (pace, 0, 250, 50), (std::vector<double> { 0, 50, 100, 150, 200 }));
}

TEST (ListingPace, WithReportsListsOnlyNowAndThenWhileNothingChanges)
{
    ListingPace pace;
    pace.followReports();

    EXPECT_EQ (listingsAt (pace, 1000, 6000, 50), (std::vector<double> { 1000, 3000, 5000 }));
}

TEST (ListingPace, ListsEveryPassForAWhileAfterAReportedChange)
{
    ListingPace pace;
    pace.followReports();
    ASSERT_TRUE (pace.due (0));

    pace.changeReported (500);

    // Every pass while the device may still be settling, then the slow pace again, counted
    // from the last listing.
    std::vector<double> expected;

    for (double now = 500; now < 2500; now += 50)
        expected.push_back (now);

    expected.push_back (4450);
    EXPECT_EQ (listingsAt (pace, 500, 5000, 50), expected);
}
