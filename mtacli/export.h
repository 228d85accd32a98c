// export.h - the one edge where host calls enter the plug-in.
//
// Every exported call is defined with BMI_EXPORT so that it has C linkage
// and default visibility; everything else in the library stays hidden and
// the version script keeps it that way.  The plug-in is built without
// exceptions, so nothing can unwind into the host.
#pragma once

#define BMI_EXPORT extern "C" __attribute__((visibility("default")))
