// The profile ID as the file stores it, whatever the header's version. The
// profile object keeps the ID of a version 4 header only (check_id then
// compares it); a version 2.4 header may carry one in bytes 84-99 as well,
// as the links this library writes do. This check reads those bytes.
#pragma once

#include "icc/core/icc.h"

// 0 the stored ID matches the MD5 of the profile, 1 no ID is stored (all
// zero), 2 a mismatch (idOut, when not nullptr, gets the computed ID), 3 the
// bytes could not be read (message in p). storedOut (when not nullptr) gets
// the stored bytes.
int icmProfile_check_stored_id(icc* p, unsigned char* idOut, unsigned char* storedOut = nullptr);
