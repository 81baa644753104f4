// The line's results arrive as PostgreSQL's binary COPY stream: cut into
// rows wherever the pieces end, refused when it is not what was asked for,
// and its times spelt as the records spell them.
#include "line/binaryCopy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station::line {
namespace {

std::string be(uint64_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
}

const std::string kHeader = std::string("PGCOPY\n\377\r\n\0", 11) + be(0, 4) + be(0, 4);

// A row of two fields: a text (or NULL) and an int4.
std::string row(const char *text, int32_t number)
{
    std::string out = be(2, 2);
    if (text == nullptr) {
        out += be(0xffffffff, 4);
    } else {
        out += be(std::string(text).size(), 4) + text;
    }
    return out + be(4, 4) + be(static_cast<uint32_t>(number), 4);
}

const std::string kEnd = be(0xffff, 2);

struct Read {
    bool good = true;
    std::vector<std::string> rows;
};

Read feedInPieces(BinaryCopy<2> &copy, const std::string &stream, size_t piece)
{
    Read read;
    for (size_t at = 0; at < stream.size() && read.good; at += piece) {
        read.good = copy.feed(std::string_view(stream).substr(at, piece), [&](const BinaryCopy<2>::Fields &f) {
            read.rows.push_back((f[0].null ? "NULL" : std::string(f[0].bytes)) + "/" +
                                std::to_string(int4Of(f[1].bytes)));
            return true;
        });
    }
    return read;
}

TEST(BinaryCopy, RowsComeWholeWhereverThePiecesEnd)
{
    const std::string stream = kHeader + row("modem-usb", 1234) + row(nullptr, -1) + row("", 0) + kEnd;
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{19}, stream.size()}) {
        BinaryCopy<2> copy;
        const Read read = feedInPieces(copy, stream, piece);
        EXPECT_TRUE(read.good) << "pieces of " << piece;
        EXPECT_EQ(read.rows, (std::vector<std::string>{"modem-usb/1234", "NULL/-1", "/0"})) << "pieces of " << piece;
        EXPECT_TRUE(copy.complete()) << "pieces of " << piece;
    }
}

TEST(BinaryCopy, WhatIsNotTheStreamAskedForIsRefused)
{
    const struct {
        const char *what;
        std::string stream;
        bool good;     // feed's answer
        bool complete; // and whether it ended
    } cases[] = {
        {"another signature", "PGCOPY\n\377\r\n\1" + be(0, 8) + row("a", 1) + kEnd, false, false},
        {"text COPY", "a\t1\n", false, false},
        {"three fields a row", kHeader + be(3, 2) + be(1, 4) + "a" + be(1, 4) + "b" + be(1, 4) + "c" + kEnd, false,
         false},
        {"bytes after the end", kHeader + kEnd + row("a", 1), false, false},
        {"cut in a row", kHeader + row("a", 1).substr(0, 5), true, false},
        {"no end", kHeader + row("a", 1), true, false},
        {"a header's extension", std::string("PGCOPY\n\377\r\n\0", 11) + be(0, 4) + be(3, 4) + "xyz" + kEnd, true,
         true},
    };
    for (const auto &c : cases) {
        BinaryCopy<2> copy;
        const Read read = feedInPieces(copy, c.stream, c.stream.size());
        EXPECT_EQ(read.good, c.good) << c.what;
        EXPECT_EQ(copy.complete(), c.complete) << c.what;
    }
}

TEST(BinaryCopy, TimesAreSpeltAsTheRecordsSpellThem)
{
    constexpr int64_t kDay = 86400LL * 1000 * 1000;
    const struct {
        int64_t micros;
        const char *iso;
    } cases[] = {
        {0, "2000-01-01T00:00:00.000Z"},
        {999, "2000-01-01T00:00:00.000Z"},       // microseconds cut, not rounded
        {-1, "1999-12-31T23:59:59.999Z"},        // before 2000: rounded down
        {59 * kDay, "2000-02-29T00:00:00.000Z"}, // a leap day
        {(366 + 365 + 365 + 365) * kDay, "2004-01-01T00:00:00.000Z"},
        // 2026-12-10T11:30:45.123Z: 9840 days after 2000-01-01
        {9840 * kDay + ((11 * 3600 + 30 * 60 + 45) * 1000 + 123) * 1000LL + 456, "2026-12-10T11:30:45.123Z"},
        {-730485 * kDay, "0000-01-01T00:00:00.000Z"},
        {-730486 * kDay, ""}, // before the year 0: not a time of the records
        {INT64_MIN, ""},
        {INT64_MAX, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isoOfMicros(c.micros), c.iso) << c.micros;
    }
}

} // namespace
} // namespace station::line
