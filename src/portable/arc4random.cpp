// Linked into the wheels' binaries only (TYRN_PORTABLE_BINARIES). The static C++ runtime's
// std::random_device refers to arc4random, which glibc has only since 2.36: nothing of ours
// draws from random_device, but the reference alone would make every wheel need glibc 2.36.
// This definition stays local to each binary (the modules export only their init function)
// and draws from getrandom, which glibc has had since 2.25. Hidden, so that tyrn-sim does not
// export it in place of glibc's own where glibc has one.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" [[gnu::visibility("hidden")]] std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* const bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // arc4random has no way to report failure; glibc's own aborts here too.
      std::abort();
    }
  }
  return value;
}
