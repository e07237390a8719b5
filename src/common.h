// The support layer, the bottom of the system that every other part uses:
// the plain and the collected heap with the one size limit (memory.h),
// interned names (intern.h), the native stack guard (stack_guard.h), the
// growable text buffer (string_builder.h), diagnostics and runtime errors
// (diagnostics.h), ending the process and flushing standard output
// (output.h), and the Ctrl-C flag of the interactive REPL (interrupt.h). It
// calls nothing above it. This header brings in all of it.
#pragma once

#include "diagnostics.h"
#include "intern.h"
#include "interrupt.h"
#include "memory.h"
#include "output.h"
#include "stack_guard.h"
#include "string_builder.h"
