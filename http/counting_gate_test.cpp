#include "http/counting_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CountingGate, AdmitsUpToItsPlacesAndTheRestAfterAPlaceIsLeft) {
  vorn::CountingGate gate(2);
  std::optional<vorn::CountingGate::Place> first(std::in_place, gate, 0ms);
  const vorn::CountingGate::Place second(gate, 0ms);
  EXPECT_TRUE(first->admitted() && second.admitted());
  {
    const vorn::CountingGate::Place third(gate, 10ms);
    EXPECT_FALSE(third.admitted()) << "every place is taken";
  }
  // A waiting thread gets the place that is left while it waits.
  bool waiterAdmitted = false;
  std::thread waiter([&] { waiterAdmitted = vorn::CountingGate::Place(gate, 60s).admitted(); });
  first.reset();
  waiter.join();
  EXPECT_TRUE(waiterAdmitted);
  // The waiter's place was given back with it.
  EXPECT_TRUE(vorn::CountingGate::Place(gate, 0ms).admitted());
}

}  // namespace
