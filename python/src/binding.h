// Shared pieces of the extension: the package exception, profiles read from
// bytes that they keep, and the parsing of intents and signatures.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "icc/core/handle.h"
#include "icc/core/icc.h"

namespace py = pybind11;

// The bytes of a profile, shared by every object read from them.
using Bytes = std::shared_ptr<const std::vector<unsigned char>>;

// Raises icc_colour.IccError with the message.
[[noreturn]] void raise_icc_error(const std::string& message);
void register_icc_error(py::module_& m);

// A profile object read from bytes (version 4 allowed, as the programs read
// them); nullptr with the library's message in *error.
icmHandle<icc> read_profile(const Bytes& bytes, std::string* error);

// A profile as Python sees it: its bytes, the object read from them and a
// name for messages (the path, or "<bytes>").
struct Profile {
    Bytes bytes;
    icmHandle<icc> p;
    std::string name;
};

// A Python profile from bytes; raises IccError when they cannot be read.
std::shared_ptr<Profile> profile_from_bytes(std::vector<unsigned char> data, const std::string& name);

// "perceptual", "relative", "saturation", "absolute", ... a letter of the
// programs (p r s a P S d), an Intent or an int.
int parse_intent(const py::handle& intent);
// A signature text ("desc", "RGB ", "RGB") to its number; spaces pad it.
unsigned int parse_sig(const std::string& text);
// A signature as text without its trailing spaces.
std::string sig_text(unsigned int sig);

void bind_profile(py::module_& m);
void bind_transform(py::module_& m);
