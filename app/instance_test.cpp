// The single-instance check across processes. Each process here is the marker probe,
// which runs isAlreadyRunning as a server does when it starts: the marker stays with
// whoever claims it, so the test process itself never does.
#include <gtest/gtest.h>

#include "tests/support/marker_holder.h"

namespace {

TEST(SingleInstance, SecondProcessSeesTheFirstUntilItEnds) {
  MarkerHolder first;
  ASSERT_TRUE(first.started());
  EXPECT_TRUE(first.claimed()) << "the first process found the marker taken";
  EXPECT_TRUE(instanceMarkerHeld());

  first.release();
  EXPECT_FALSE(instanceMarkerHeld());
}

}  // namespace
