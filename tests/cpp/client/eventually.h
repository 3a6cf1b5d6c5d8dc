// Real time in the client tests: waiting for a state that no event announces, and the
// generous bounds of the few end-to-end checks that measure time.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace tyrn::client::testing {

using WallClock = std::chrono::steady_clock;

inline double seconds_between(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

inline double seconds_since(WallClock::time_point start) {
  return seconds_between(start, WallClock::now());
}

// Looks at `done` every millisecond until it holds; false once `limit` has passed. For
// states only visible by looking (a thread that ended, a queue drained by another thread);
// where an event exists, wait for the event instead.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = WallClock::now() + limit;
  while (!done()) {
    if (WallClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process, a state to wait for when a thread nobody joins must be gone.
// The first thread the process creates may also start a runtime helper thread
// (ThreadSanitizer does), so one thread is created and joined beforehand to keep that
// helper out of any before/after difference.
inline int thread_count() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace tyrn::client::testing
