/*
 * Calls the telemetry opt-out before GoogleMock starts and any test runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/library_privacy.h"

int main(int argc, char** argv) {
  delvanook::opt_out_of_library_telemetry();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
