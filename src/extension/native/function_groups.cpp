/*
 * Gathers the eight feature groups of tyrn._native into one list, in the order the calls below
 * give them.
 */
#include "extension/native/functions.h"

namespace tyrn::python::native {

std::vector<std::span<const PyMethodDef>> function_groups() {
  return {
      calibration_functions(),   float_text_functions(),        field_table_functions(),
      packet_column_functions(), telemetry_message_functions(), text_row_functions(),
      log_record_functions(),    telemetry_wait_functions(),
  };
}

}  // namespace tyrn::python::native
