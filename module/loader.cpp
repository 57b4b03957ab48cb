#include "loader.h"

#include <pybind11/eval.h>

#include <string>

#include "unescape.h"

namespace py = pybind11;

namespace sorvane {
namespace {

// The argument itself when it is a dict (subclasses included), else dict(arg).
py::dict scope_from(const py::object &arg) {
  if (py::isinstance<py::dict>(arg)) {
    return py::reinterpret_borrow<py::dict>(arg);
  }
  return py::dict(arg);
}

std::string joined_text(const Script &script) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < script.count; ++i) {
    total += script.pieces[i].size;
  }
  std::string text;
  text.reserve(total);
  for (std::size_t i = 0; i < script.count; ++i) {
    text.append(script.pieces[i].data, script.pieces[i].size);
  }
  return text;
}

}  // namespace

py::object load_script(const Script &script, const char *class_name, const py::object &arg) {
  py::dict scope = scope_from(arg);
  const std::string text = unescape_stored_text(joined_text(script));
  py::dict globals = py::globals();
  // Decoding fails with the interpreter's UnicodeDecodeError for bad bytes.
  py::str source(text.data(), text.size());
  py::exec(source, globals, scope);
  return scope[py::str(class_name)];
}

}  // namespace sorvane
