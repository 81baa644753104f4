// The station's JSON helpers over Jansson, for every output: owned values,
// strings that are always valid UTF-8, members set in one call, text.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace station {

struct JsonFree {
    void operator()(json_t *value) const { json_decref(value); }
};
// A value owned here: freed with its last reference.
using Json = std::unique_ptr<json_t, JsonFree>;

// A JSON string of any text: valid UTF-8 as it is, other text cleaned as
// cleanUtf8 says (a broken sequence or a NUL becomes U+FFFD).
json_t *jsonText(std::string_view text);

// Sets a member, taking the value's reference (null for a null pointer).
void put(json_t *object, const char *key, json_t *value);
void put(json_t *object, const char *key, std::string_view text);
void put(json_t *object, const char *key, int64_t number);
void putBool(json_t *object, const char *key, bool value);

// The text of a value: one line by default (JSON_COMPACT), members in the
// order they were set; any value, not only objects and arrays. "" when
// Jansson cannot (out of memory).
std::string dump(const json_t *value, size_t flags = JSON_COMPACT);

// Parses text that must be one JSON object (duplicate keys refused); null
// otherwise.
Json parseObject(const std::string &text);

} // namespace station
