// debug_gate.h - which lines each DEBUG level lets through, named once.
//
//   logs_progress       DEBUG above 0: the steps of the system and of each
//                       message, and their failures
//   logs_destinations   DEBUG not 0, negative levels included: the
//                       destination and recipient lines a host reads back
//
// A few lines are written at every level (a HOST that does not resolve,
// CHECK in use, a FIELD cut short); their call sites say so.  The line
// reader's byte counts and hex dumps (DEBUG above 1) take the level as the
// number read_status is given.
#pragma once

#include "records.h"

namespace mtacli {

inline bool logs_progress(const BmiSystem &system) { return system.debug > 0; }

inline bool logs_destinations(const BmiSystem &system) { return system.debug != 0; }

} // namespace mtacli
