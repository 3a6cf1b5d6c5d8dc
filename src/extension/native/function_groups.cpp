#include "extension/native/functions.h"

namespace tyrn::python::native {

std::vector<std::span<const PyMethodDef>> function_groups() {
  return {};
}

}  // namespace tyrn::python::native
