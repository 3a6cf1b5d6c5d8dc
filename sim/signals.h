// Signals the simulator answers: SIGUSR1 asks for a status report, SIGUSR2 turns the board of
// the faces profile onto its next face, SIGINT, SIGTERM and
// SIGHUP for a clean stop. They stay blocked except while the main loop waits, so a
// signal can never slip in between a check of the flags and the wait.
//
// Threads: the handlers only set sig_atomic_t flags; everything else here runs on
// the simulator's one thread.
#pragma once

#include <signal.h>

namespace tyrn::sim {

// Installs the handlers and blocks the signals; returns the mask to wait with.
sigset_t install_signal_handlers();

// Each returns whether its signal arrived since the last call, and clears it.
bool take_stop_request();
bool take_status_request();
bool take_face_request();

}  // namespace tyrn::sim
