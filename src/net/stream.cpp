#include "net/stream.h"
namespace kavren::net {
const base::Error ErrEOF = base::Error::Sentinel("EOF");
}  // namespace kavren::net
