// The conversion run of the converter.
#pragma once

#include <cstdio>

// Runs the converter on its command line, printing everything to out.
// Always returns 0, as the program's exit status.
int iccconv_run(int argc, char** argv, FILE* out);

// Stores a device value x (0..1) as a byte: x * 255 + 0.5 truncated toward
// zero and clipped to 0..255. Returns '<' or '>' when it clipped, else 0.
char store_device_value(double x, unsigned char* byte);
