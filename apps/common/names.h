// Tables of names for the programs' enumerations: one table serves both
// ways, from a value to its name and from a name to its value.
#pragma once

#include <strings.h>

#include <cstddef>

template <typename E>
struct NamedValue {
    E value;
    const char* name;
};

// The name the table gives the value; fallback when it lists none.
template <typename E, size_t N>
const char* name_of(E value, const NamedValue<E> (&table)[N], const char* fallback = "?") {
    for (const NamedValue<E>& e : table)
        if (e.value == value) return e.name;
    return fallback;
}

// The value of a name in the table, in any letter case; false when the
// table has no such name.
template <typename E, size_t N>
bool value_of(const char* name, const NamedValue<E> (&table)[N], E* value) {
    for (const NamedValue<E>& e : table)
        if (strcasecmp(name, e.name) == 0) {
            *value = e.value;
            return true;
        }
    return false;
}
