// Fixed values of the hybrid key-confirmation protocol. Every node and peer of the mesh must use the same
// texts byte for byte: a change here is a new protocol version, incompatible with every deployed peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavren::transport::hybrid {

// Label and context of the TLS 1.3 keying-material export that binds the exchange to one TLS session
// (RFC 8446 section 7.5; labels starting "EXPORTER" are free for private use, RFC 5705 section 4).
inline constexpr std::string_view kExporterLabel = "EXPORTER-kavren-mesh1";
inline constexpr std::string_view kExporterContext = "kavren hybrid v1 bind";
// HKDF-Expand info suffixes (after the transcript hash) of the two derived keys.
inline constexpr std::string_view kAEADKeyLabel = "aead";
inline constexpr std::string_view kConfirmKeyLabel = "confirm";
// Suffixes of the transcript hash in each side's confirmation tag; they differ so that a tag cannot be
// reflected back to its sender.
inline constexpr std::string_view kServerTagLabel = "server";
inline constexpr std::string_view kClientTagLabel = "client";

static_assert(kExporterLabel.size() == 21 && kExporterContext.size() == 21);
static_assert(kAEADKeyLabel.size() == 4 && kConfirmKeyLabel.size() == 7);
static_assert(kServerTagLabel.size() == 6 && kClientTagLabel.size() == 6 && kServerTagLabel != kClientTagLabel);

inline constexpr std::size_t kBindingSize = 32;   // exported binding value
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kTagSize = 32;       // HMAC-SHA256
inline constexpr std::size_t kKeySize = 32;       // AEAD and confirmation keys
inline constexpr std::size_t kNoncePrefixSize = 4;
inline constexpr std::size_t kMaxBlobSize = 2048;
inline constexpr std::size_t kMaxExpandSize = 1024;

// Bounds the whole exchange on the stream, both directions, from the moment the stream exists.
inline constexpr std::chrono::seconds kStreamDeadline{10};

// The dialer's limit on the whole confirmation of a freshly dialed connection, stream opening included.
inline constexpr std::chrono::seconds kDialConfirmTimeout{10};

// The application close of a connection whose confirmation failed, as peers see it.
inline constexpr std::uint64_t kCloseCode = 0;
inline constexpr std::string_view kCloseReason = "hybrid handshake failed";

}  // namespace kavren::transport::hybrid
