// Ownership without del by hand: the library's objects (profiles, lookups,
// transforms, allocators, files) free themselves through their del member,
// and icmHandle<T> is a std::unique_ptr that calls it.
//
//   icmHandle<icc> p(new_icc());
//   icmHandle<icmLookup> lu(p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
//
// Declare handles in the reverse order of their dependencies (a profile
// before the lookups made from it), so that a lookup is freed first.
#pragma once

#include <memory>

struct icmDeleter {
    template <class T>
    void operator()(T* object) const {
        if (object != nullptr) object->del();
    }
};

template <class T>
using icmHandle = std::unique_ptr<T, icmDeleter>;
