// The signature the factory's MES checks on every event the station sends
// (Standard Webhooks): an HMAC-SHA256, keyed by the secret the factory gave
// the station, over "<webhook-id>.<webhook-timestamp>.<body>". The secret is
// kept in a file of its own (root's, not the station's settings), as the
// factory hands it out: "whsec_" and the key in base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace station::mes {

// The least key the station signs with: 16 bytes (128 bits), what any HMAC
// key should have at least. A factory's secrets are 24 to 64 bytes; a
// shorter one is a key cut short in a copy and paste, and a receiver would
// refuse every event signed with it, so the station refuses it at start.
inline constexpr size_t kMinKeyBytes = 16;

struct Secret {
    std::string key; // the raw bytes, base64-decoded
};

// "whsec_<base64>": false with why (never the secret itself) when the text
// is empty, lacks the prefix, is not base64, or its key is shorter than
// kMinKeyBytes.
bool parseSecret(std::string_view text, Secret &secret, std::string &why);
// The secret from a file's first line (blanks and the line's end trimmed):
// false with why, the file named.
bool readSecretFile(const std::string &path, Secret &secret, std::string &error);

// The webhook-signature header of one try: "v1," and the base64 of the
// HMAC-SHA256 of "<id>.<timestampS>.<body>".
std::string signature(const Secret &secret, std::string_view id, int64_t timestampS, std::string_view body);

// Base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
// The bytes of base64 text, padded or not; nullopt when it is not base64.
std::optional<std::string> unbase64(std::string_view text);

} // namespace station::mes
