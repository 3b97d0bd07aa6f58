// Row printing shared by the dumps of the text, data and text description
// types: items follow an offset prefix while the row stays within 74 columns.
#pragma once

#include "icc/core/file.h"

enum class icmRowItem {
    Char,   // "%c" for a printable byte, "\%03o" for any other
    Hex8,   // "%02x "
    Hex16,  // "%04x " of a 16-bit unit
};

// Print n items of data (bytes, or 16-bit units for Hex16) in rows, each
// beginning "    0x%04lx: " with the index of its first item. With all unset
// only the first row is printed, then "...\n" when items remain. A final "\n"
// ends the last row; with no items that is the only output.
void icm_dump_rows(icmFile* op, icmRowItem kind, const void* data, unsigned int n, bool all);
// The same with another row prefix (a printf format taking the index as an
// unsigned long) and another width limit, for dumps that indent deeper.
void icm_dump_rows(icmFile* op, icmRowItem kind, const void* data, unsigned int n, bool all, const char* prefix,
                   unsigned int limit);

// Rows of 21 bytes, each a hexadecimal line and a character line, for the
// most detailed dumps of binary data. With no bytes a single "\n".
void icm_dump_hex_char_rows(icmFile* op, const unsigned char* data, unsigned int n);
// One such row: bytes row to end - 1 (end - row at most 21), both lines.
void icm_dump_hex_char_row(icmFile* op, const unsigned char* data, unsigned int row, unsigned int end);
