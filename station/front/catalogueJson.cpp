// The catalogue's rows as JSON.
#include "front/catalogueJson.h"

#include "text/text.h"
#include "json/json.h"

#include <cstdio>
#include <cstdlib>

namespace station {

// Builds a JSON array holding one name per entry of catalogue::kModels whose bit is set in models,
// in that table's order. A zero mask gives an empty array.
json_t *modelsJson(uint8_t models)
{
    json_t *list = json_array();
    for (const catalogue::ModelName &m : catalogue::kModels) {
        if ((models & m.model) != 0) {
            json_array_append_new(list, jsonText(m.name));
        }
    }
    return list;
}

json_t *testJson(const catalogue::Test &test)
{
    json_t *row = json_object();
    put(row, "code", int64_t{test.code});
    put(row, "code_hex", codeText(test.code));
    put(row, "name", test.name);
    put(row, "title", test.title);
    put(row, "models", modelsJson(test.models));
    put(row, "operator", catalogue::operatorName(test.op));
    put(row, "longest_ms", int64_t{test.longestMs});
    put(row, "decoder", catalogue::decoderName(test.decoder));
    put(row, "hint", test.hint);
    return row;
}

void printJson(json_t *value)
{
    const std::string text = dump(value);
    // The value is released as soon as it has been dumped, so the caller must not use it after
    // this call. An empty dump prints nothing, not even the newline.
    json_decref(value);
    if (!text.empty()) {
        std::printf("%s\n", text.c_str());
    }
}

} // namespace station
