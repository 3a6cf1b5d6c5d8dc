/*
 * Tests the flight profile: the fixed timetable from flight_timeline, the lift-offs that
 * flights_flown places on the board's clock within a span of motion, the wording of timeline_text,
 * and MotionModel's phase, time, altitude and attitude when advanced with or without a repeat
 * period. Each MotionModel is built fresh and advanced once per case, except the repeated-flight
 * test, which advances one model twice to see a second flight start over.
 */
#include "sim/motion_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tyrn::sim {
namespace {

TEST(FlightTimeline, FollowsTheTimetableFromPadToLanding) {
  const FlightTimeline timeline = flight_timeline();
  EXPECT_EQ(timeline.ignition_seconds, 2.0);
  EXPECT_EQ(timeline.burnout_seconds, 4.0);
  EXPECT_GT(timeline.apogee_seconds, timeline.burnout_seconds);
  EXPECT_GT(timeline.landing_seconds, timeline.apogee_seconds);
  // About 530 m up and a drogue descent of about 25 m/s.
  EXPECT_NEAR(timeline.apogee_meters, 530.0, 50.0);
  // The descent should last about 530 / 25 = 21.2 s, give or take 3 s.
  EXPECT_NEAR(timeline.landing_seconds - timeline.apogee_seconds, 530.0 / 25.0, 3.0);
  // The drogue opens as the climb ends.
  EXPECT_NEAR(timeline.deployment_seconds, timeline.apogee_seconds, 0.002);
}

TEST(FlightTimeline, FlightsFlownAreThoseLiftedOffOnTheBoardsClock) {
  const FlightTimeline timeline = flight_timeline();
  struct Row {
    std::optional<double> repeat_seconds;
    double motion_seconds;
    std::vector<double> liftoffs;
  };
  // Motion starts at board time 10 s and ignition is at 2 s, so lift-offs fall at 12 s plus
  // multiples of the period. With a 60 s repeat, 1.9 s of motion is before ignition and yields
  // none, 2.0 s counts it, and 125 s covers ignitions at 2, 62 and 122, giving 12, 72 and 132.
  // Without a repeat, even 500 s holds one flight.
  const Row rows[] = {
      {std::nullopt, 1.0, {}}, {std::nullopt, 500.0, {12.0}}, {60.0, 1.9, {}},
      {60.0, 2.0, {12.0}},     {60.0, 61.0, {12.0}},          {60.0, 125.0, {12.0, 72.0, 132.0}},
  };
  for (const Row& row : rows) {
    // The board's clock read 10 s when the motion started.
    const std::vector<TrueFlight> flights =
        flights_flown(timeline, row.repeat_seconds, row.motion_seconds, 10.0);
    std::vector<double> liftoffs;
    for (const TrueFlight& flight : flights) {
      liftoffs.push_back(flight.liftoff_seconds);
      // Each flight's events are the timetable shifted by its start on the board's clock.
      const double start = flight.liftoff_seconds - timeline.ignition_seconds;
      EXPECT_EQ(flight.burnout_seconds, start + timeline.burnout_seconds);
      EXPECT_EQ(flight.apogee_seconds, start + timeline.apogee_seconds);
      EXPECT_EQ(flight.apogee_meters, timeline.apogee_meters);
      EXPECT_EQ(flight.deployment_seconds, start + timeline.deployment_seconds);
      EXPECT_EQ(flight.landing_seconds, start + timeline.landing_seconds);
    }
    EXPECT_EQ(liftoffs, row.liftoffs) << row.motion_seconds;
  }
}

TEST(FlightTimeline, TextSaysWhetherTheFlightRepeats) {
  // Fixed values pin the rounding: 14.25 prints as 14.2, 36.04 as 36.0 and 531.4 as 531.
  const FlightTimeline timeline{.ignition_seconds = 2.0,
                                .burnout_seconds = 4.0,
                                .apogee_seconds = 14.25,
                                .apogee_meters = 531.4,
                                .landing_seconds = 36.04};
  EXPECT_EQ(timeline_text(timeline, std::nullopt, false),
            "flight: lift-off at 2.0 s, burnout at 4.0 s, apogee of 531 m at 14.2 s, landed at "
            "36.0 s; then it stays landed (--repeat S flies again every S seconds)");
  // The flag adds the note about timing from the port's first open; lift-offs list ignition plus
  // each period.
  EXPECT_EQ(timeline_text(timeline, 60.0, true),
            "flight (timed from when a client first opens the port): lift-off at 2.0 s, burnout "
            "at 4.0 s, apogee of 531 m at 14.2 s, landed at 36.0 s; again every 60 s (lift-offs "
            "at 2 s, 62 s, ...)");
}

struct Moment {
  double seconds;
  std::optional<double> repeat_seconds;
  FlightPhase phase;
};

// Each repeat flies the same flight from the pad, upright; without one the board stays landed.
TEST(MotionModel, RepeatedFlightsStartOverFromThePad) {
  const FlightTimeline timeline = flight_timeline();
  const double period = 60.0;
  // With a 60 s period, 5 * 60 + 3 = 303 s is 3 s into the sixth flight and so reads Boost as at 3
  // s; without a repeat the same moment stays Landed.
  const Moment moments[] = {
      {1.0, std::nullopt, FlightPhase::Pad},
      {3.0, std::nullopt, FlightPhase::Boost},
      {timeline.landing_seconds + 1.0, std::nullopt, FlightPhase::Landed},
      {period + 1.0, std::nullopt, FlightPhase::Landed},
      {5 * period + 3.0, std::nullopt, FlightPhase::Landed},
      {timeline.landing_seconds + 1.0, period, FlightPhase::Landed},
      {period + 1.0, period, FlightPhase::Pad},
      {period + 3.0, period, FlightPhase::Boost},
      {period + timeline.apogee_seconds + 1.0, period, FlightPhase::Descent},
      {period + timeline.landing_seconds + 1.0, period, FlightPhase::Landed},
      {5 * period + 3.0, period, FlightPhase::Boost},
  };
  for (const Moment& moment : moments) {
    MotionModel model(MotionProfile::Flight, moment.repeat_seconds);
    model.advance_to(moment.seconds);
    EXPECT_EQ(model.state().phase, moment.phase)
        << "at " << moment.seconds << " s, repeat " << moment.repeat_seconds.value_or(0.0);
    // The model's clock must land on the requested time within 1e-9 s.
    EXPECT_NEAR(model.state().time_seconds, moment.seconds, 1e-9);
  }
}

TEST(MotionModel, ARepeatedFlightReachesTheFirstOnesApogeeStartingUpright) {
  const FlightTimeline timeline = flight_timeline();
  MotionModel model(MotionProfile::Flight, 40.0);
  // Half a second before the second ignition the board must be back on the pad at zero altitude
  // and upright, whatever the first flight left behind.
  model.advance_to(40.0 + timeline.ignition_seconds - 0.5);
  EXPECT_EQ(model.state().altitude_meters, 0.0);
  EXPECT_TRUE(model.state().attitude.isApprox(Eigen::Quaterniond::Identity()));
  model.advance_to(40.0 + timeline.apogee_seconds);
  // The second flight must reach the first one's apogee within a micrometre.
  EXPECT_NEAR(model.state().altitude_meters, timeline.apogee_meters, 1e-6);
}

}  // namespace
}  // namespace tyrn::sim
