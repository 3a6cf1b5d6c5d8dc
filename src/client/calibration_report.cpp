#include "client/calibration_report.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tyrn::client {
namespace {

// printf would spell NaN "nan" or "-nan" depending on its sign bit.
void append_value(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0.0f ? "-inf" : "inf";
  } else {
    // Widening is exact, so this rounds the float's own value; the longest float,
    // -3.4e38, needs 46 characters.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.6f", static_cast<double>(value));
    out.append(text, static_cast<std::size_t>(n));
  }
}

void append_group(std::string& out, float a, float b, float c) {
  append_value(out, a);
  out += ", ";
  append_value(out, b);
  out += ", ";
  append_value(out, c);
}

}  // namespace

std::string format_calibration_result(const core::MagnetometerCalibration& result) {
  const auto& o = result.offsets;
  const auto& r = result.scale_matrix;  // row-major
  std::string out = "Calibration result:\n  b = [";
  append_group(out, o[0], o[1], o[2]);
  out += "]\n  A = [";
  append_group(out, r[0], r[3], r[6]);
  out += "; ";
  append_group(out, r[1], r[4], r[7]);
  out += "; ";
  append_group(out, r[2], r[5], r[8]);
  out += "]\n";
  return out;
}

void write_to_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tyrn::client
