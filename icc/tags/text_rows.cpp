// Row printing for the dumps of text-like tag types.
#include "icc/tags/text_rows.h"

#include <cctype>

// Prints arrays of bytes or 16-bit units as rows that start with an item index, for the tag dumps.
// The short overload passes the usual prefix and limit to the long one, which fills each row by
// counting columns. The hexadecimal pair uses a fixed 21 bytes a row instead:
// icm_dump_hex_char_rows cuts the data into slices and icm_dump_hex_char_row prints one slice as
// two lines.
void icm_dump_rows(icmFile* op, icmRowItem kind, const void* data, unsigned int n, bool all) {
    icm_dump_rows(op, kind, data, n, all, "    0x%04lx: ", 74);
}

void icm_dump_rows(icmFile* op, icmRowItem kind, const void* data, unsigned int n, bool all, const char* prefix,
                   unsigned int limit) {
    const unsigned char* b = static_cast<const unsigned char*>(data);
    const unsigned short* w = static_cast<const unsigned short*>(data);
    unsigned int i = 0;
    while (i < n) {
        if (i > 0 && !all) {
            op->printf("...\n");
            return;
        }
        op->printf(prefix, static_cast<unsigned long>(i));
        unsigned int col = 11;
        // The column is tested before an item is printed, so the last one may run past the limit.
        // With limit 74, Hex8 items start at columns 11, 14 and so on up to 74, which makes 22 a
        // row.
        while (i < n && col <= limit) {
            switch (kind) {
                case icmRowItem::Char:
                    if (isprint(b[i])) {
                        op->printf("%c", b[i]);
                        col += 1;
                    } else {
                        op->printf("\\%03o", b[i]);
                        col += 4;
                    }
                    break;
                case icmRowItem::Hex8:
                    op->printf("%02x ", b[i]);
                    col += 3;
                    break;
                case icmRowItem::Hex16:
                    op->printf("%04x ", w[i]);
                    col += 5;
                    break;
            }
            i++;
        }
        if (i < n) op->printf("\n");
    }
    op->printf("\n");
}

void icm_dump_hex_char_rows(icmFile* op, const unsigned char* data, unsigned int n) {
    if (n == 0) {
        op->printf("\n");
        return;
    }
    for (unsigned int row = 0; row < n; row += 21) icm_dump_hex_char_row(op, data, row, n - row > 21 ? row + 21 : n);
}

void icm_dump_hex_char_row(icmFile* op, const unsigned char* data, unsigned int row, unsigned int end) {
    op->printf("    0x%04lx: ", static_cast<unsigned long>(row));
    for (unsigned int j = row; j < end; j++) op->printf("%02x ", data[j]);
    op->printf("\n");
    // Eleven spaces, one less than the offset prefix of the line above, put each character under
    // the first digit of its byte.
    op->printf("           ");
    for (unsigned int j = row; j < end; j++) {
        if (isprint(data[j]))
            op->printf(" %c ", data[j]);
        else
            op->printf("   ");
    }
    op->printf("\n");
}
