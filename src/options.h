/* SPDX-License-Identifier: MIT */
// The caller's zolt_run_options, read as this library knows them,
// whichever version of the header the caller was built against.
#ifndef ZOLT_OPTIONS_H
#define ZOLT_OPTIONS_H

#include "zolt.h"

namespace zolt::internal {

// Fills *known from the caller's structure (or with zeros for null).
// False with errno set: E2BIG for a size past any version's, EINVAL for
// a size no version has, a non-zero field this library does not know,
// an unknown flag, or streams that cannot be right.
bool read_options(const zolt_run_options *given, zolt_run_options *known);

// Sets length and written to 0 in each output the caller's size
// reaches, so that a call that makes no child reports none.
void clear_outputs(const zolt_run_options *given);

} // namespace zolt::internal

#endif
