// tyrn-sim: a TYRN board on a pseudo-terminal, for testing clients without hardware.
#include <cstdio>
#include <optional>

#include "sim/device_link.h"
#include "sim/motion_model.h"
#include "sim/options.h"
#include "sim/pty_device.h"
#include "sim/signals.h"
#include "sim/simulator.h"

int main(int argc, char** argv) {
  using namespace tyrn::sim;

  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "tyrn-sim: %s\n%s", options.error().c_str(), usage_text(argv[0]).c_str());
    return 2;
  }
  if (options->show_help) {
    std::fputs(usage_text(argv[0]).c_str(), stdout);
    return 0;
  }

  // Blocked before anything is opened, so an early SIGTERM still ends in a clean exit.
  const sigset_t wait_mask = install_signal_handlers();

  auto pty = PtyDevice::open();
  if (!pty) {
    std::fprintf(stderr, "tyrn-sim: %s\n", pty.error().c_str());
    return 1;
  }
  std::optional<DeviceLink> link;
  if (options->link_path) {
    auto created = DeviceLink::create(*options->link_path, pty->slave_path());
    if (!created) {
      std::fprintf(stderr, "tyrn-sim: %s\n", created.error().c_str());
      return 1;
    }
    link.emplace(std::move(*created));
  }

  // Said before the port, so whoever waits for the port has it too.
  if (options->profile == MotionProfile::Flight) {
    std::fprintf(stderr, "tyrn-sim: %s\n",
                 timeline_text(flight_timeline(), options->repeat_seconds, options->wait_for_client)
                     .c_str());
  }
  Simulator simulator(std::move(*options), std::move(*pty));
  // The first line of standard output is the port to open; whoever started us waits for it.
  std::printf("%s\n", simulator.slave_path().c_str());
  std::fflush(stdout);
  return simulator.run(wait_mask);
}
