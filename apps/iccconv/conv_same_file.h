// The converter's guard against writing over its own input.
#pragma once

// Opening the output for writing truncates it before a single row is read,
// so an output that is one of the inputs would be lost. Returns the message
// to print when the output path names the same file as the input raster or
// one of the two profiles (the same device and inode when the output exists,
// through any symbolic or hard link; the same path text when it does not),
// or nullptr when it names none of them.
const char* conv_output_clash(const char* output, const char* inRaster, const char* inProfile,
                              const char* outProfile);
