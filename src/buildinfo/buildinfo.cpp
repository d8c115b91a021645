/*
 * Defines the version, commit and date strings from macros the build may set, with fallbacks where
 * it does not.
 */
#include "buildinfo/buildinfo.h"

#ifndef KAVREN_VERSION
#define KAVREN_VERSION "dev"
#endif
#ifndef KAVREN_COMMIT
#define KAVREN_COMMIT ""
#endif
#ifndef KAVREN_BUILD_DATE
#define KAVREN_BUILD_DATE ""
#endif

namespace kavren::buildinfo {

const char Version[] = KAVREN_VERSION;
const char Commit[] = KAVREN_COMMIT;
const char Date[] = KAVREN_BUILD_DATE;

}  // namespace kavren::buildinfo
