// The calling convention of each Python-visible function, written once: its class, name,
// parameters with their defaults, and its docstring text. From that one table come the
// argument binding, the name in binding messages, the argument prefix of conversion
// errors, the default values, and the "name($self, a, b=1.0)\n--\n\n" docstring that the
// interpreter turns into __text_signature__. All of it is computed at compile time.
//
// Threads: constant tables; `Arguments` lives on the stack of one call.
#pragma once

#include "extension/python_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "extension/arg_binding.h"
#include "extension/entry_point.h"

namespace tyrn::python {

struct Parameter {
  const char* name;
  // The default as the docstring shows it; null for a required parameter. The binding
  // parses the same text into the value, so what the signature shows is what runs.
  const char* default_text = nullptr;
  // None given for this parameter also means the default.
  bool none_means_default = false;
};

enum class Receiver {
  Instance,     // "name($self, ...)", called on an object
  Static,       // "name(...)", callable on the class
  Constructor,  // the class docstring "Class(...)"; messages name it Class.__new__()
  Module,       // "name(...)", a function of a module
};

template <std::size_t N>
struct FunctionDef {
  Receiver receiver;
  const char* owner;  // the class name; unused for a module function
  const char* name;   // "__new__" for a constructor
  std::array<Parameter, N> parameters;
  const char* summary;  // the docstring after the signature; may be empty
};

template <std::size_t N>
consteval FunctionDef<N> method_def(const char* owner, const char* name,
                                    const Parameter (&parameters)[N], const char* summary = "") {
  return {Receiver::Instance, owner, name, std::to_array(parameters), summary};
}
consteval FunctionDef<0> method_def(const char* owner, const char* name) {
  return {Receiver::Instance, owner, name, {}, ""};
}
template <std::size_t N>
consteval FunctionDef<N> static_method_def(const char* owner, const char* name,
                                           const Parameter (&parameters)[N]) {
  return {Receiver::Static, owner, name, std::to_array(parameters), ""};
}
consteval FunctionDef<0> static_method_def(const char* owner, const char* name) {
  return {Receiver::Static, owner, name, {}, ""};
}
template <std::size_t N>
consteval FunctionDef<N> function_def(const char* name, const Parameter (&parameters)[N],
                                      const char* summary = "") {
  return {Receiver::Module, "", name, std::to_array(parameters), summary};
}
consteval FunctionDef<0> function_def(const char* name, const char* summary) {
  return {Receiver::Module, "", name, {}, summary};
}
template <std::size_t N>
consteval FunctionDef<N> constructor_def(const char* owner, std::array<Parameter, N> parameters,
                                         const char* summary = "") {
  return {Receiver::Constructor, owner, "__new__", parameters, summary};
}
template <std::size_t N>
consteval FunctionDef<N> constructor_def(const char* owner, const Parameter (&parameters)[N],
                                         const char* summary = "") {
  return constructor_def(owner, std::to_array(parameters), summary);
}

namespace detail {

// Appends text to a buffer, or with no buffer only counts, so that one writer both sizes
// and fills a compile-time text.
class TextWriter {
 public:
  constexpr explicit TextWriter(char* out) : out_(out) {}
  constexpr TextWriter& operator<<(const char* text) {
    for (; *text != '\0'; ++text) {
      if (out_ != nullptr) out_[size_] = *text;
      ++size_;
    }
    return *this;
  }
  constexpr std::size_t size() const { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

template <std::size_t N>
constexpr void write_doc(TextWriter& out, const FunctionDef<N>& def) {
  out << (def.receiver == Receiver::Constructor ? def.owner : def.name) << "(";
  const char* separator = "";
  if (def.receiver == Receiver::Instance) {
    out << "$self";
    separator = ", ";
  }
  for (const Parameter& parameter : def.parameters) {
    out << separator << parameter.name;
    if (parameter.default_text != nullptr) out << "=" << parameter.default_text;
    separator = ", ";
  }
  out << ")\n--\n\n" << def.summary;
}

// The function as binding messages name it: "TYRNClient.cancel()".
template <std::size_t N>
constexpr void write_qualified_name(TextWriter& out, const FunctionDef<N>& def) {
  if (def.receiver != Receiver::Module) out << def.owner << ".";
  out << def.name << "()";
}

enum class TextOf { Doc, QualifiedName };

template <std::size_t N>
constexpr void write_text(TextOf what, TextWriter& out, const FunctionDef<N>& def) {
  if (what == TextOf::Doc) {
    write_doc(out, def);
  } else {
    write_qualified_name(out, def);
  }
}

template <std::size_t Size>
struct FixedText {
  std::array<char, Size + 1> chars{};
  constexpr const char* c_str() const { return chars.data(); }
};

template <const auto& Def, TextOf What>
consteval auto render() {
  constexpr std::size_t size = [] {
    TextWriter counter(nullptr);
    write_text(What, counter, Def);
    return counter.size();
  }();
  FixedText<size> text;
  TextWriter writer(text.chars.data());
  write_text(What, writer, Def);
  return text;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A default's text as a value of the parameter's type: True or False, a whole number, or
// a decimal with at most 15 significant digits (read as digits / 10^k, one correctly
// rounded division of two exact doubles, so "0.1" gives the double nearest 0.1).
template <class T>
consteval T parse_default(const char* text) {
  const std::string_view view(text);
  if constexpr (std::is_same_v<T, bool>) {
    if (view == "True") return true;
    if (view == "False") return false;
    throw "a flag's default must be True or False";
  } else {
    std::uint64_t digits = 0;
    int count = 0;
    int decimals = -1;
    for (char c : view) {
      if (c == '.' && decimals < 0 && std::is_floating_point_v<T>) {
        decimals = 0;
        continue;
      }
      if (!is_digit(c) || ++count > 15) throw "a default must be a short decimal number";
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (decimals >= 0) ++decimals;
    }
    if (count == 0) throw "a default must be a short decimal number";
    if constexpr (std::is_floating_point_v<T>) {
      double scale = 1.0;
      for (int i = 0; i < decimals; ++i) scale *= 10.0;
      return static_cast<T>(static_cast<double>(digits) / scale);
    } else {
      static_assert(std::is_unsigned_v<T>, "no default text form for this parameter type");
      if (digits > std::numeric_limits<T>::max()) throw "the default does not fit its type";
      return static_cast<T>(digits);
    }
  }
}

static_assert(parse_default<double>("0.1") == 0.1 && parse_default<double>("5.0") == 5.0);
static_assert(parse_default<std::uint32_t>("2000000") == 2000000 && !parse_default<bool>("False"));

template <std::size_t N>
consteval std::size_t required_count(const std::array<Parameter, N>& parameters) {
  std::size_t required = 0;
  while (required < N && parameters[required].default_text == nullptr) ++required;
  for (std::size_t i = required; i < N; ++i) {
    if (parameters[i].default_text == nullptr) throw "required parameters come first";
  }
  return required;
}

}  // namespace detail

// The docstring of the function `Def`: its signature line, "\n--\n\n" and its summary.
template <const auto& Def>
inline constexpr auto DOC = detail::render<Def, detail::TextOf::Doc>();

// The arguments of one call of `Def`, bound to its parameters (borrowed references).
template <const auto& Def>
class Arguments {
  static constexpr std::size_t N = Def.parameters.size();
  static constexpr auto QUALIFIED_NAME = detail::render<Def, detail::TextOf::QualifiedName>();
  static constexpr std::array<const char*, N> NAMES = [] {
    std::array<const char*, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = Def.parameters[i].name;
    return names;
  }();
  static constexpr Signature SIGNATURE{QUALIFIED_NAME.c_str(), NAMES,
                                       detail::required_count(Def.parameters)};

 public:
  // From a vectorcall argument list; false with the binding TypeError set.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind_arguments(SIGNATURE, args, nargs, kwnames, bound_);
  }
  // From a tuple and an optional keyword dict (the constructor's form).
  bool bind(PyObject* args, PyObject* kwargs) {
    return bind_arguments(SIGNATURE, args, kwargs, bound_);
  }

  // Converts parameter I into `out`, or gives it its default when it was not passed (or
  // was None where None means the default). A TypeError gets the argument prefix.
  template <std::size_t I, class Convert, class Out>
  bool convert(Convert conversion, Out& out) const {
    static_assert(I < N);
    PyObject* value = bound_[I];
    if constexpr (Def.parameters[I].default_text != nullptr) {
      if (value == nullptr || (Def.parameters[I].none_means_default && value == Py_None)) {
        static constexpr Out DEFAULT = detail::parse_default<Out>(Def.parameters[I].default_text);
        out = DEFAULT;
        return true;
      }
    }
    return convert_argument(Def.parameters[I].name, value, conversion, out);
  }

  // The object passed for parameter I, borrowed; null when it was not passed.
  template <std::size_t I>
  PyObject* value() const {
    static_assert(I < N);
    return bound_[I];
  }

  // Converts every parameter, in order, by the same conversion; all must be required.
  template <class Convert, class Out>
  bool convert_all(Convert conversion, std::array<Out, N>& out) const {
    static_assert(SIGNATURE.required == N, "parameters with defaults need convert<I>");
    for (std::size_t i = 0; i < N; ++i) {
      if (!convert_argument(NAMES[i], bound_[i], conversion, out[i])) return false;
    }
    return true;
  }

 private:
  std::array<PyObject*, N> bound_{};
};

// The method-table entry of `Function`, named and documented by `Def`.
template <FastMethod Function, const auto& Def>
PyMethodDef method() {
  static_assert(Def.receiver != Receiver::Constructor, "a constructor fills the tp_new slot");
  const int flags =
      METH_FASTCALL | METH_KEYWORDS | (Def.receiver == Receiver::Static ? METH_STATIC : 0);
  return {Def.name, detail::as_method(guarded<Function>), flags, DOC<Def>.c_str()};
}

}  // namespace tyrn::python
