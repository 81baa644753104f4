// The station's JSON helpers: every text becomes a JSON string a reader
// takes the same way, and a body is one object or nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace {

TEST(StationJson, AnyTextBecomesAStringEveryReaderTakesAlike)
{
    struct Case {
        std::string text;
        const char *json;
    };
    // clang-format off
    const Case cases[] = {
        {"GWM0202",                      R"("GWM0202")"},
        {"\xc3\xa9t\xc3\xa9 \"A1\"",     R"("\u00E9t\u00E9 \"A1\"")"},
        {std::string("a\0b", 3),         R"("a\uFFFDb")"},  // a NUL, which readers take differently
        {"\xff\xfe",                     R"("\uFFFD\uFFFD")"},  // not UTF-8
        {"ok\xe2\x82",                   R"("ok\uFFFD\uFFFD")"},  // a sequence cut short: each byte
        {"",                             R"("")"},
    };
    // clang-format on
    for (const Case &c : cases) {
        const station::Json value(station::jsonText(c.text));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(station::dump(value.get(), JSON_COMPACT | JSON_ENSURE_ASCII), c.json) << c.text;
    }
}

TEST(StationJson, MembersKeepTheirOrderAndABodyIsOneObject)
{
    const station::Json o(json_object());
    station::put(o.get(), "run_id", std::string("st-1"));
    station::put(o.get(), "code", int64_t{1});
    station::putBool(o.get(), "marginal", false);
    station::put(o.get(), "gang", nullptr);
    EXPECT_EQ(station::dump(o.get()), R"({"run_id":"st-1","code":1,"marginal":false,"gang":null})");

    EXPECT_NE(station::parseObject(R"({"prompt": "17", "yes": true})"), nullptr);
    for (const char *body : {"[1]", "17", "{\"a\":1,\"a\":2}", "{", ""}) {
        EXPECT_EQ(station::parseObject(body), nullptr) << body;
    }
}

} // namespace
