// The calibration listener thread's body: collects magnetometer readings, then fits.
//
// Threads: collect_and_fit runs on the listener thread and owns its receiver and samples;
// the reader thread sends into the channel concurrently until the session drops the only
// sender.
#pragma once

#include "client/channel.h"
#include "client/device_client_state.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

// Keeps the magnetic field of every packet received (12 bytes each) until the channel is
// disconnected and drained, then returns the ellipsoid fit of them, when there is one.
CalibrationResult collect_and_fit(Receiver<core::TYRNDataPacket> packets);

}  // namespace tyrn::client
