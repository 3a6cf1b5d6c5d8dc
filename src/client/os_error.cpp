#include "client/os_error.h"

#include <string.h>

namespace tyrn::client {

std::string os_error_message(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text);
}

std::string os_error_text(int errnum) {
  return os_error_message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tyrn::client
