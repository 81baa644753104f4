// PostgreSQL's COPY ... TO STDOUT (FORMAT binary) read as it arrives: the
// stream cut into rows of fields, and the fields' binary forms (integers in
// network order, times as microseconds since 2000-01-01 UTC) turned into the
// records' own values. No libpq here: the stream is bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace station::line {

inline uint16_t be16(const char *p)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

inline uint32_t be32(const char *p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t be64(const char *p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// An int4 and an int8 (or a timestamptz) field's value; the caller has
// checked its width.
inline int32_t int4Of(std::string_view field) { return static_cast<int32_t>(be32(field.data())); }
inline int64_t int8Of(std::string_view field) { return static_cast<int64_t>(be64(field.data())); }

// A timestamptz's microseconds in the records' spelling,
// "2026-12-10T11:30:45.123Z", cut to milliseconds as to_char's MS does;
// "" outside the years 0 to 9999.
std::string isoOfMicros(int64_t micros);

// One field of a row: its bytes, or NULL.
struct CopyField {
    bool null = true;
    std::string_view bytes;
};

// The stream cut into rows of `N` fields: its signature and header first,
// then each row as a count of fields and each field as a length (-1: NULL)
// and its bytes, then -1 for the end. The pieces may cut it anywhere.
template <size_t N>
class BinaryCopy {
public:
    using Fields = std::array<CopyField, N>;

    // Each whole row in `piece` (after what was left of the one before) to
    // `row(fields)`, which says false to stop; false when the stream is not
    // rows of N fields or `row` said false.
    template <typename Row>
    bool feed(std::string_view piece, Row &&row)
    {
        if (!pending_.empty()) {
            pending_.append(piece);
            piece = pending_;
        }
        size_t used = 0;
        const bool good = parse(piece, used, row);
        std::string rest(piece.substr(used));
        pending_ = std::move(rest);
        return good;
    }
    // Whether the stream ended where it should (after its end mark, with
    // nothing left over).
    bool complete() const { return ended_ && pending_.empty(); }

private:
    static constexpr std::string_view kSignature{"PGCOPY\n\377\r\n\0", 11};
    static constexpr size_t kHeader = kSignature.size() + 8; // then the flags and the extension's length

    template <typename Row>
    bool parse(std::string_view in, size_t &used, Row &row)
    {
        if (!header_) {
            if (in.size() < kHeader) {
                return in.substr(0, std::min(in.size(), kSignature.size())) ==
                       kSignature.substr(0, std::min(in.size(), kSignature.size()));
            }
            if (in.substr(0, kSignature.size()) != kSignature) {
                return false;
            }
            const size_t extension = be32(in.data() + kSignature.size() + 4);
            if (in.size() - kHeader < extension) {
                return true;
            }
            used = kHeader + extension;
            header_ = true;
        }
        Fields fields;
        while (used + 2 <= in.size()) {
            if (ended_) {
                return false; // bytes after the end
            }
            const auto count = static_cast<int16_t>(be16(in.data() + used));
            if (count == -1) {
                ended_ = true;
                used += 2;
                continue;
            }
            if (count != static_cast<int16_t>(N)) {
                return false;
            }
            size_t at = used + 2;
            for (size_t f = 0; f < N; ++f) {
                if (in.size() - at < 4) {
                    return true; // the rest of the row comes with the next piece
                }
                const auto length = static_cast<int32_t>(be32(in.data() + at));
                at += 4;
                if (length < 0) {
                    fields[f] = CopyField{};
                    continue;
                }
                if (in.size() - at < static_cast<size_t>(length)) {
                    return true;
                }
                fields[f] = CopyField{false, in.substr(at, static_cast<size_t>(length))};
                at += static_cast<size_t>(length);
            }
            if (!row(fields)) {
                return false;
            }
            used = at;
        }
        return true;
    }

    std::string pending_;
    bool header_ = false;
    bool ended_ = false;
};

} // namespace station::line
