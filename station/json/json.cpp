// The station's JSON helpers (see json.h).
#include "json/json.h"

#include <cstdlib>
#include <cstring>

#include "text/text.h"

namespace station {

json_t *jsonText(std::string_view text)
{
    // Jansson takes a NUL inside a string; a reader, a C string and SQLite
    // would each take it otherwise, so it is cleaned too.
    if (std::memchr(text.data(), '\0', text.size()) == nullptr) {
        if (json_t *value = json_stringn(text.data(), text.size())) {
            return value;
        }
    }
    const std::string clean = cleanUtf8(text);
    json_t *value = json_stringn(clean.data(), clean.size());
    return value != nullptr ? value : json_string("");
}

void put(json_t *object, const char *key, json_t *value)
{
    json_object_set_new(object, key, value != nullptr ? value : json_null());
}

void put(json_t *object, const char *key, std::string_view text) { put(object, key, jsonText(text)); }

void put(json_t *object, const char *key, int64_t number) { put(object, key, json_integer(number)); }

void putBool(json_t *object, const char *key, bool value) { put(object, key, json_boolean(value)); }

std::string dump(const json_t *value, size_t flags)
{
    char *text = json_dumps(value, flags | JSON_ENCODE_ANY);
    if (text == nullptr) {
        return "";
    }
    std::string out(text);
    std::free(text);
    return out;
}

Json parseObject(const std::string &text)
{
    json_error_t error;
    Json value(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!value || !json_is_object(value.get())) {
        return nullptr;
    }
    return value;
}

} // namespace station
