// The extension module _icc_colour: profiles, transforms of numpy arrays,
// the evaluation of single colours and device links, over the library.
#include "binding.h"

namespace {
PyObject* g_icc_error = nullptr;
}

void register_icc_error(py::module_& m) {
    g_icc_error = PyErr_NewExceptionWithDoc("icc_colour.IccError",
                                            "A failure of the colour library; the message is the library's.",
                                            PyExc_ValueError, nullptr);
    m.add_object("IccError", py::handle(g_icc_error));
}

void raise_icc_error(const std::string& message) {
    PyErr_SetString(g_icc_error, message.c_str());
    throw py::error_already_set();
}

PYBIND11_MODULE(_icc_colour, m) {
    m.doc() = "The compiled core of icc_colour.";
    register_icc_error(m);
    bind_profile(m);
    bind_transform(m);
}
