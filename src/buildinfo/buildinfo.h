// Build information of this binary, fixed when it is compiled: the version, the source commit and the build
// date (RFC 3339, UTC). Constant-initialised, so they may be read from any thread at any time, also during
// static initialisation.
#pragma once

namespace kavren::buildinfo {

extern const char Version[];
extern const char Commit[];  // "" when the tree was not a git checkout at configure time
extern const char Date[];

}  // namespace kavren::buildinfo
