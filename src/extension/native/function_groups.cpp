#include "extension/native/functions.h"

namespace tyrn::python::native {

std::vector<std::span<const PyMethodDef>> function_groups() {
  return {calibration_functions(), float_text_functions()};
}

}  // namespace tyrn::python::native
