#include "server/request_id.h"

#include <openssl/rand.h>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/time.h"

namespace kavren::server {

namespace {
// Context values are keyed by text; this key is not exported, so no other layer can set or shadow it by
// accident.
const std::string kRequestIDKey = "kavren.server.request_id";
}  // namespace

std::string RequestIDFromContext(const base::ContextPtr& ctx) {
  if (!ctx) return {};
  return ctx->Value(kRequestIDKey);
}

base::ContextPtr WithRequestID(const base::ContextPtr& parent, std::string id) {
  return base::Context::WithValue(parent ? parent : base::Context::Background(), kRequestIDKey, std::move(id));
}

std::string newRequestID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return fmt::format("fallback-{}", base::Time::Now().UnixNano());
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace kavren::server
