#include "client/calibration_listener.h"

#include <vector>

#include "core/calibration.h"

namespace tyrn::client {

CalibrationResult collect_and_fit(Receiver<core::TYRNDataPacket> packets) {
  std::vector<core::MagnetometerSample> samples;
  // recv() fails only once every sender is gone and nothing is left queued.
  while (auto packet = packets.recv()) {
    samples.push_back({packet->magnetic_field_x_microteslas, packet->magnetic_field_y_microteslas,
                       packet->magnetic_field_z_microteslas});
  }
  return core::fit_ellipsoid(samples);
}

}  // namespace tyrn::client
