// The module's own exception class for broken internal expectations. It derives directly
// from BaseException, so `except Exception:` lets it through.
//
// Threads: the class is created during the module's initialisation; raise_panic runs
// on any thread with the interpreter attached.
#pragma once

#include "extension/python_api.h"

#include <string_view>

namespace tyrn::python {

// Name of the support module that holds the class (registered in sys.modules).
inline constexpr const char* RUNTIME_MODULE_NAME = "tyrn_client_runtime";

// Creates the class and its support module once per process. False with an exception set.
bool ensure_panic_exception();

// Puts a capsule named `capsule_name` holding `api` into the support module as `attribute`,
// for tyrn._native to import; `api` must live as long as the process. False with an
// exception set.
bool add_runtime_capsule(const char* attribute, const void* api, const char* capsule_name);

// Raises PanicException(message); returns nullptr for the caller to return.
PyObject* raise_panic(std::string_view message);

}  // namespace tyrn::python
