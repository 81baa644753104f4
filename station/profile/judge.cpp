// Judging a passed test's data and duration against the line's profile.
#include <charconv>
#include <cstdio>
#include <fnmatch.h>

#include "catalogue.h"
#include "profile/profile.h"
#include "text/text.h"
#include "wire/decode.h"

namespace station {

namespace {

// A bound as the profile wrote it: "3.5", "20", "0.25".
std::string number(double value)
{
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // so 3.5 prints "3.5" and 20 prints "20". A buffer too small gives "?" rather than a cut-off
    // number.
    std::array<char, 32> text{};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? std::string(text.data(), end) : std::string("?");
}

// Compares part by part, and a missing part counts as 0. So [7,16] equals [7,16,0] and is below
// [7,16,1]: at the third part 0 < 1 gives -1. Returns -1, 0 or 1.
int compareVersions(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b)
{
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        const uint64_t x = i < a.size() ? a[i] : 0;
        const uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Exact rules compare the whole reported text, and globs go through fnmatch with no flags.
// Comparisons read only the leading dotted number, so "7.16.2-rc" compares as [7,16,2], and a text
// that starts with no digit never fits.
bool versionFits(const TextRule &rule, const std::string &text)
{
    switch (rule.kind) {
    case TextRule::Kind::kExact:
        return text == rule.want;
    case TextRule::Kind::kGlob:
        return fnmatch(rule.want.c_str(), text.c_str(), 0) == 0;
    case TextRule::Kind::kCompare: {
        const auto version = dottedVersion(text);
        if (!version) {
            return false;
        }
        const int c = compareVersions(*version, rule.version);
        if (rule.op == "<") {
            return c < 0;
        }
        if (rule.op == "<=") {
            return c <= 0;
        }
        if (rule.op == ">") {
            return c > 0;
        }
        if (rule.op == ">=") {
            return c >= 0;
        }
        if (rule.op == "==") {
            return c == 0;
        }
        // Any op not matched above lands here; readTextRule only stores operators from
        // kCompareOps.
        return c != 0; // "!="
    }
    }
    return false;
}

// "want >= 20 and <= 80, marginal below 25" (with " s" for a duration).
std::string wanted(const Limit &limit)
{
    // An empty field marks a duration limit, the only kind given in seconds.
    const std::string unit = limit.field.empty() ? " s" : "";
    std::string text = "want ";
    if (limit.min) {
        text += ">= " + number(*limit.min) + unit;
    }
    if (limit.max) {
        text += limit.min ? " and <= " : "<= ";
        text += number(*limit.max) + unit;
    }
    if (limit.marginalMin) {
        text += ", marginal below " + number(*limit.marginalMin) + unit;
    }
    if (limit.marginalMax) {
        // A duration has only an upper marginal bound, read from marginal_s.
        text += limit.field.empty() ? ", marginal past " : ", marginal above ";
        text += number(*limit.marginalMax) + unit;
    }
    return text;
}

// Folds each check into one Judgement. limits collects every check's text and broken only the
// failing ones, each joined by "; ".
class Verdict {
public:
    explicit Verdict(Judgement &j) : j_(j) {}
    void add(const std::string &what, bool fits, bool marginal = false)
    {
        if (!j_.limits.empty()) {
            j_.limits += "; ";
        }
        j_.limits += what;
        if (!fits) {
            if (!j_.broken.empty()) {
                j_.broken += "; ";
            }
            j_.broken += what;
        }
        // failed is sticky. marginal holds only while nothing has failed, so a failure clears an
        // earlier marginal and a later pass cannot set it again.
        j_.failed = j_.failed || !fits;
        j_.marginal = !j_.failed && (j_.marginal || marginal);
    }

private:
    Judgement &j_;
};

} // namespace

Judgement judge(const Profile &profile, uint8_t model, uint16_t code, std::span<const uint8_t> data, int durationMs)
{
    Judgement judgement;
    Verdict verdict(judgement);
    // The MAC check comes before the model lookup, so it applies even to a model the profile has
    // no rules for.
    if (code == catalogue::kMacQuery && !profile.macRanges.empty()) {
        const auto mac = macText(data);
        bool inside = false;
        std::string ranges;
        for (const MacRange &range : profile.macRanges) {
            if (!ranges.empty()) {
                ranges += " or ";
            }
            ranges += range.text;
            // If the MAC cannot be read, inside stays false and the check fails, showing
            // decodeData's rendering instead.
            if (mac) {
                uint64_t value = 0;
                // The data bytes are read big-endian, so the bytes 02 47 57 00 00 01 give
                // 0x024757000001, which is compared with the inclusive ranges.
                for (uint8_t b : data) {
                    value = value << 8 | b;
                }
                inside = inside || (value >= range.first && value <= range.last);
            }
        }
        verdict.add("mac " + mac.value_or(decodeData(catalogue::Decoder::kMac, data)) + ", want " + ranges, inside);
    }
    // With no rules for this model, only the MAC check, if any, is judged.
    const ModelProfile *rules = profile.of(model);
    if (rules == nullptr) {
        return judgement;
    }
    for (const TextRule &rule : rules->texts) {
        // Every rule for this test code is judged, so one test can carry several.
        if (rule.code != code) {
            continue;
        }
        const auto text = versionText(data);
        // Built piece by piece: GCC 12's optimiser takes a literal plus a
        // temporary for an overlapping copy (-Wrestrict, a false warning).
        std::string what = rule.test;
        what += ' ';
        if (text) {
            what += *text;
        } else {
            what += '\'';
            what += decodeData(catalogue::Decoder::kVersion, data);
            what += '\'';
        }
        what += ", want ";
        what += rule.want;
        // A reply that yields no version text fails the rule, whatever the rule wants.
        verdict.add(what, text && versionFits(rule, *text));
    }
    for (const Limit &limit : rules->limits) {
        if (limit.code != code) {
            continue;
        }
        std::optional<double> value;
        std::string shown;
        if (limit.field.empty()) {
            // Durations are judged in seconds: 3450 ms becomes 3.45.
            value = durationMs / 1000.0;
            shown = limit.test + " took " + seconds(durationMs, 3);
        } else {
            if (const std::optional<int> field = dataField(limit.field, data)) {
                value = *field;
                shown = limit.key + " " + number(*value);
            } else {
                // A field absent from the data leaves value empty, which fails the limit and is
                // never marginal.
                shown = limit.key + " missing";
            }
        }
        // Bounds are inclusive and marginal bounds strict. With max 3.5 and marginal 3.2, a run of
        // 3.3 s fits but is marginal, 3.2 s is a plain pass and 3.6 s fails.
        const bool fits = value && (!limit.min || *value >= *limit.min) && (!limit.max || *value <= *limit.max);
        const bool marginal = value && ((limit.marginalMin && *value < *limit.marginalMin) ||
                                        (limit.marginalMax && *value > *limit.marginalMax));
        verdict.add(shown + ", " + wanted(limit), fits, marginal);
    }
    return judgement;
}

} // namespace station
