// Display text of operating-system errors: the system's message, then " (os error N)".
//
// Threads: reentrant (strerror_r), any thread.
#pragma once

#include <string>

namespace tyrn::client {

// The system's description of `errnum`, e.g. "No such file or directory".
std::string os_error_message(int errnum);

// "Input/output error (os error 5)".
std::string os_error_text(int errnum);

}  // namespace tyrn::client
