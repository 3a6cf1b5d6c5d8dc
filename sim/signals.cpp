/*
 * Catches the stop, status and face signals by setting one flag each, which the main loop reads
 * and clears through the take functions. Installing also blocks those signals and returns a mask
 * without them, for the loop's wait.
 */
#include "sim/signals.h"

#include <csignal>
#include <initializer_list>

namespace tyrn::sim {

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t status_requested = 0;
volatile std::sig_atomic_t face_requested = 0;

void on_stop(int) {
  stop_requested = 1;
}
void on_status(int) {
  status_requested = 1;
}
void on_face(int) {
  face_requested = 1;
}

// With an empty mask and no flags, a handler does not block other signals while it runs and does
// not ask for interrupted calls to be restarted.
void install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

sigset_t install_signal_handlers() {
  install(SIGINT, on_stop);
  install(SIGTERM, on_stop);
  install(SIGHUP, on_stop);
  install(SIGUSR1, on_status);
  install(SIGUSR2, on_face);
  // A reader of our standard output that went away must not kill the board.
  install(SIGPIPE, SIG_IGN);

  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(&handled, signal_number);
  }
  // The mask in force before blocking, with the five signals taken out again, is the one a wait
  // must use to let them through.
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &handled, &previous);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigdelset(&previous, signal_number);
  }
  return previous;
}

bool take_stop_request() {
  const bool requested = stop_requested != 0;
  stop_requested = 0;
  return requested;
}

bool take_status_request() {
  const bool requested = status_requested != 0;
  status_requested = 0;
  return requested;
}

bool take_face_request() {
  const bool requested = face_requested != 0;
  face_requested = 0;
  return requested;
}

}  // namespace tyrn::sim
