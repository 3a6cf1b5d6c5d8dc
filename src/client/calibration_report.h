// The calibration result as the session prints it on the process's standard output.
//
// Threads: formatting is pure and reentrant; the write may come from any thread
// (the caller's, while the session runs), in one call per text.
#pragma once

#include <string>
#include <string_view>

#include "core/calibration.h"

namespace tyrn::client {

// Three lines: "Calibration result:", "  b = [x, y, z]" and "  A = [..; ..; ..]" with the
// matrix's columns as groups; fixed-point with six decimals, NaN, inf and -inf as such.
std::string format_calibration_result(const core::MagnetometerCalibration& result);

// Writes all of `text` to file descriptor 1, past short and interrupted writes. Output
// that cannot be written (a closed descriptor) is dropped.
void write_to_standard_output(std::string_view text);

}  // namespace tyrn::client
