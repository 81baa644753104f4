// Reading a line's profile (TOML, through toml++) into checked rules.
#include "profile/profile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "catalogue.h"
#include "input/fileErrors.h"
#include "input/input.h"
#include "input/toml.h"
#include "profile/serialPattern.h"
#include "text/text.h"
#include "wire/decode.h"

namespace station {

namespace {

constexpr size_t kSerialPatternMax = 200;
// The keys allowed inside a limit's table: a duration limit takes the first set and a field limit
// the second. marginal_s stands for the upper marginal bound.
constexpr std::array<std::string_view, 3> kDurationKeys{"min_s", "max_s", "marginal_s"};
constexpr std::array<std::string_view, 4> kFieldKeys{"min", "max", "marginal_min", "marginal_max"};
// Two-character operators come first, so ">= 7.16" is not read as ">" followed by "= 7.16".
constexpr std::array<std::string_view, 6> kCompareOps{">=", "<=", "==", "!=", ">", "<"};

// The catalogue's model names, listed in the unknown-model error.
std::string modelNames()
{
    std::vector<std::string_view> names;
    for (const auto &m : catalogue::kModels) {
        names.push_back(m.name);
    }
    return joined(names);
}

// "[model.GWM0202.limits]" and the like, for messages.
std::string where(std::string_view table) { return "[" + std::string(table) + "]"; }

// Reads a MAC as a 48-bit number, four bits per hex digit, skipping colons. The digit arithmetic
// handles '0'-'9' and 'a'-'f'. "02:47:57:00:00:01" becomes 0x024757000001.
std::optional<uint64_t> macNumber(const std::string &text)
{
    const auto mac = normaliseMac(text);
    if (!mac) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : *mac) {
        if (c != ':') {
            value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
    }
    return value;
}

// The inverse of macNumber for the low 48 bits: six bytes from the top down, each as two lowercase
// hex digits, joined by colons.
std::string macOf(uint64_t value)
{
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int shift = 40; shift >= 0; shift -= 8) {
        if (!text.empty()) {
            text += ':';
        }
        text += kDigits[(value >> (shift + 4)) & 0xF];
        text += kDigits[(value >> shift) & 0xF];
    }
    return text;
}

// Each key of [line] is checked on its own, and errors are collected rather than stopping the
// read, so one load reports every mistake in the table.
void readLine(const toml::table &line, Profile &profile, FileErrors &errors)
{
    static constexpr std::array<std::string_view, 5> kKeys{"mac_ranges", "serial", "max_attempts", "golden",
                                                           "golden_every_h"};
    // The golden units' serial numbers with where each stands, checked
    // against the line's pattern once both are read (in either order).
    std::vector<std::pair<std::string, toml::source_region>> goldenAt;
    for (const auto &[key, node] : line) {
        if (key == "mac_ranges") {
            const toml::array *ranges = node.as_array();
            if (ranges == nullptr) {
                errors.add(node.source(), "mac_ranges wants a list of ranges such as "
                                          "[\"02:47:57:00:00:00-02:47:57:ff:ff:ff\"]");
                continue;
            }
            for (const toml::node &item : *ranges) {
                const auto text = item.value<std::string>();
                const size_t dash = text ? text->find('-', 1) : std::string::npos;
                std::optional<uint64_t> first, last;
                if (text) {
                    // A range is two MACs around one '-', or one MAC alone; a
                    // MAC itself parted by '-' has five of them.
                    if (std::count(text->begin(), text->end(), '-') == 1) {
                        first = macNumber(text->substr(0, dash));
                        last = macNumber(text->substr(dash + 1));
                    } else {
                        // A single MAC is a range of one, with first and last equal.
                        // "02:47:57:00:00:00-02:47:57:ff:ff:ff" gives first 0x024757000000 and
                        // last 0x024757ffffff.
                        first = last = macNumber(*text);
                    }
                }
                // An inverted range is refused, not swapped.
                if (!first || !last || *first > *last) {
                    errors.add(item.source(), "malformed MAC range " +
                                                  (text ? "'" + *text + "'" : std::string("(not a string)")) +
                                                  ": want FIRST-LAST, two MACs such as "
                                                  "02:47:57:00:00:00-02:47:57:ff:ff:ff, the first not above the last");
                    continue;
                }
                // The range is kept in canonical form, lowercase and parted by colons; the judge
                // shows this text in its "want" message.
                std::string normal = macOf(*first);
                normal += '-';
                normal += macOf(*last);
                profile.macRanges.push_back(MacRange{*first, *last, normal});
            }
        } else if (key == "serial") {
            const auto pattern = node.value<std::string>();
            if (!pattern) {
                errors.add(node.source(), "serial wants a regular expression in quotes, such as \"^GW[0-9]{8}$\"");
                continue;
            }
            // The pattern is compiled and matched by recursion: a bound on
            // its length keeps a mistyped one from exhausting the stack.
            if (pattern->size() > kSerialPatternMax) {
                errors.add(node.source(),
                           "serial pattern is longer than " + std::to_string(kSerialPatternMax) + " characters");
                continue;
            }
            // costlyRepeat returns a message when it refuses the pattern, and an empty string
            // otherwise.
            if (const std::string costly = costlyRepeat(*pattern); !costly.empty()) {
                errors.add(node.source(), costly);
                continue;
            }
            try {
                // The pattern uses the ECMAScript grammar. serialPattern is set only after the
                // regex compiles, so a refused pattern leaves both as they were.
                profile.serial.emplace(*pattern, std::regex::ECMAScript);
                profile.serialPattern = *pattern;
            } catch (const std::regex_error &e) {
                errors.add(node.source(), "serial '" + *pattern + "' is not a regular expression: " + e.what());
            }
        } else if (key == "max_attempts") {
            const auto value = node.value<int64_t>();
            // Read as int64 first, so the range check happens before the narrowing cast to int.
            if (!value || *value < 1 || *value > 1000) {
                errors.add(node.source(), "max_attempts wants a whole number of failed runs from 1 to 1000, such as 3");
                continue;
            }
            profile.maxAttempts = static_cast<int>(*value);
        } else if (key == "golden") {
            const toml::array *units = node.as_array();
            if (units == nullptr) {
                errors.add(node.source(), "golden wants a list of serial numbers such as [\"GW00000001\"]");
                continue;
            }
            for (const toml::node &item : *units) {
                const auto serial = item.value<std::string>();
                std::string why;
                if (!serial || !validSerial(*serial, why)) {
                    errors.add(item.source(),
                               "golden: " + (serial ? why : std::string("not a serial number in quotes")));
                    continue;
                }
                profile.golden.push_back(*serial);
                goldenAt.emplace_back(*serial, item.source());
            }
        } else if (key == "golden_every_h") {
            const auto value = node.value<double>();
            // The upper bound is 24 * 366 = 8784 hours. isfinite refuses NaN and infinities before
            // the comparisons run.
            if (!value || !std::isfinite(*value) || *value <= 0 || *value > 24 * 366) {
                errors.add(node.source(), "golden_every_h wants a number of hours above 0, such as 8");
                continue;
            }
            profile.goldenEveryH = *value;
        } else {
            errors.add(key.source(),
                       "unknown key '" + std::string(key.str()) + "' in [line]; allowed: " + joined(kKeys));
        }
    }
    // A golden unit is scanned as any unit is: one whose label the line's
    // pattern refuses could never be tested, and the station would wait
    // for it for ever.
    for (const auto &[serial, at] : goldenAt) {
        // With no serial pattern set, serialFits accepts every serial, so this check only bites
        // when [line] gives one.
        if (!profile.serialFits(serial)) {
            errors.add(at,
                       "golden: '" + serial + "' is not a serial number of this line (" + profile.serialPattern + ")");
        }
    }
}

// A version rule: "2.3.7" exact, "6.7.*" a glob, ">= 7.16" a comparison.
bool readTextRule(std::string_view want, TextRule &rule, std::string &error)
{
    // want keeps the text as written, operator included, for the judge's "want" message.
    rule.want = std::string(want);
    for (std::string_view op : kCompareOps) {
        if (want.substr(0, op.size()) == op) {
            std::string_view rest = want.substr(op.size());
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            const auto version = dottedVersion(rest);
            // The version compared with is all digits and dots.
            if (!version || rest.find_first_not_of("0123456789.") != std::string_view::npos || rest.back() == '.') {
                error = "'" + rule.want + "' wants a dotted version after '" + std::string(op) + "', such as '" +
                        std::string(op) + " 7.16'";
                return false;
            }
            rule.kind = TextRule::Kind::kCompare;
            rule.op = std::string(op);
            rule.version = *version;
            return true;
        }
    }
    if (want.empty()) {
        error = "an empty version matches nothing a gateway reports";
        return false;
    }
    // Any of '*', '?' or '[' makes the rule a glob for fnmatch; otherwise the reported text must
    // match exactly.
    rule.kind = want.find_first_of("*?[") != std::string_view::npos ? TextRule::Kind::kGlob : TextRule::Kind::kExact;
    return true;
}

bool isOneOf(std::string_view key, std::span<const std::string_view> names)
{
    return std::find(names.begin(), names.end(), key) != names.end();
}

// One limit's table: { max_s = 3.5, marginal_s = 3.2 } or { min = 20 }.
void readLimit(const toml::table &bounds, const std::string &context, Limit &limit, FileErrors &errors)
{
    const bool duration = limit.field.empty();
    const std::span<const std::string_view> keys =
        duration ? std::span<const std::string_view>(kDurationKeys) : std::span<const std::string_view>(kFieldKeys);
    // Errors are counted before the keys are read, so only this table's own errors decide whether
    // its bounds are checked against each other.
    const int before = errors.count();
    for (const auto &[key, node] : bounds) {
        if (!isOneOf(key.str(), keys)) {
            errors.add(key.source(), "unknown key '" + std::string(key.str()) + "' in " + context +
                                         (duration ? " (a duration, in seconds)" : " (a field of the data)") +
                                         "; allowed: " + joined(keys));
            continue;
        }
        const auto value = node.value<double>();
        if (!value || !std::isfinite(*value)) {
            errors.add(node.source(), std::string(key.str()) + " in " + context + " wants a number");
            continue;
        }
        if (key == "min" || key == "min_s") {
            limit.min = value;
        } else if (key == "max" || key == "max_s") {
            limit.max = value;
        } else if (key == "marginal_min") {
            limit.marginalMin = value;
        } else {
            limit.marginalMax = value; // marginal_max, marginal_s
        }
    }
    // A key error skips the consistency checks, whose messages would only repeat it.
    if (errors.count() != before) {
        return;
    }
    const auto &where = bounds.source();
    // Only the first inconsistency found is reported, in this order. max_s = 3.5 with marginal_s =
    // 3.2 passes. marginal_s = 3.5 is refused, because a marginal bound must lie strictly inside
    // the limit.
    if (!limit.min && !limit.max) {
        errors.add(where, context + " sets no bound; want " + (duration ? "min_s or max_s" : "min or max"));
    } else if (limit.min && limit.max && *limit.min > *limit.max) {
        errors.add(where, context + ": its minimum is above its maximum");
    } else if (limit.marginalMax &&
               (!limit.max || *limit.marginalMax >= *limit.max || (limit.min && *limit.marginalMax < *limit.min))) {
        errors.add(where, context + ": " + (duration ? "marginal_s" : "marginal_max") + " wants a " +
                              (duration ? "max_s" : "max") + " above it" +
                              (limit.min ? " and a minimum below it" : ""));
    } else if (limit.marginalMin &&
               (!limit.min || *limit.marginalMin <= *limit.min || (limit.max && *limit.marginalMin > *limit.max))) {
        errors.add(where, context + ": marginal_min wants a min below it" + (limit.max ? " and a max above it" : ""));
    }
}

void readLimits(const toml::table &limits, uint8_t bit, std::string_view model, ModelProfile &out, FileErrors &errors)
{
    const std::string table = "model." + std::string(model) + ".limits";
    std::vector<std::string_view> planNames;
    // A plan may list one test more than once; each name is kept once for the message.
    for (const catalogue::Test *t : catalogue::plan(bit)) {
        if (std::find(planNames.begin(), planNames.end(), t->name) == planNames.end()) {
            planNames.push_back(t->name);
        }
    }
    // "test.field" in quotes is one key; written bare, TOML makes it a
    // table of the test holding a table per field. Both mean the same.
    std::vector<std::pair<std::string, const toml::node *>> entries;
    for (const auto &[key, node] : limits) {
        const std::string name(key.str());
        const toml::table *inner = node.as_table();
        // Bare test.field = { min = 20 } arrives as table test holding table field, and becomes
        // entry "test.field". test = { max_s = 3.5 } holds a number, not a table, so it stays a
        // duration limit. An empty table is never flattened.
        const bool ofFields =
            inner != nullptr && !inner->empty() && name.find('.') == std::string::npos &&
            std::all_of(inner->begin(), inner->end(), [](const auto &kv) { return kv.second.is_table(); });
        if (ofFields) {
            for (const auto &[field, bounds] : *inner) {
                entries.emplace_back(name + "." + std::string(field.str()), &bounds);
            }
        } else {
            entries.emplace_back(name, &node);
        }
    }
    for (const auto &[key, node] : entries) {
        Limit limit;
        limit.key = key;
        // The source line is used to order limits once the model is read; see readModel.
        limit.line = node->source().begin.line;
        // Splits at the first dot, with the test before it and the field after. With no dot, the
        // limit is on the test's duration.
        const size_t dot = key.find('.');
        limit.test = key.substr(0, dot);
        limit.field = dot == std::string::npos ? "" : key.substr(dot + 1);
        const catalogue::Test *test = catalogue::findName(limit.test, bit);
        if (test == nullptr) {
            errors.add(node->source(), "'" + limit.test + "' in " + where(table) + " is no test of " +
                                           std::string(model) + "; allowed: " + joined(planNames));
            continue;
        }
        limit.code = test->code;
        if (!limit.field.empty()) {
            std::vector<std::string_view> fields;
            // A field is allowed only if kDataFields lists it for the decoder of this test's data.
            for (const DataField &f : kDataFields) {
                if (f.decoder == test->decoder) {
                    fields.push_back(f.name);
                }
            }
            if (std::find(fields.begin(), fields.end(), limit.field) == fields.end()) {
                errors.add(node->source(),
                           "'" + key + "' in " + where(table) + ": " + limit.test + " has no field '" + limit.field +
                               "'; allowed: " +
                               (fields.empty() ? "none (its data has no numbers), or the test alone for its duration"
                                               : joined(fields)));
                continue;
            }
        }
        const toml::table *bounds = node->as_table();
        if (bounds == nullptr) {
            errors.add(node->source(),
                       "'" + key + "' in " + where(table) + " wants a table such as " +
                           (limit.field.empty() ? "{ max_s = 3.5, marginal_s = 3.2 }" : "{ min = 20 }"));
            continue;
        }
        // The limit is kept only when readLimit added no error for it.
        const int before = errors.count();
        readLimit(*bounds, "'" + key + "' of " + where(table), limit, errors);
        if (errors.count() == before) {
            out.limits.push_back(limit);
        }
    }
}

void readModel(const toml::table &table, uint8_t bit, std::string_view model, ModelProfile &out, FileErrors &errors)
{
    const std::string name = "model." + std::string(model);
    std::vector<std::string_view> allowed;
    // Only tests whose data decodes as a version can take a version rule. Those tests and "limits"
    // are the keys a model table allows.
    for (const catalogue::Test *t : catalogue::plan(bit)) {
        if (t->decoder == catalogue::Decoder::kVersion) {
            allowed.push_back(t->name);
        }
    }
    allowed.push_back("limits");
    for (const auto &[key, node] : table) {
        const std::string_view k = key.str();
        if (k == "limits") {
            if (const toml::table *limits = node.as_table()) {
                readLimits(*limits, bit, model, out, errors);
            } else {
                errors.add(node.source(), "limits in " + where(name) + " wants a table");
            }
            continue;
        }
        const catalogue::Test *test = catalogue::findName(k, bit);
        if (test == nullptr || test->decoder != catalogue::Decoder::kVersion) {
            errors.add(key.source(),
                       "unknown key '" + std::string(k) + "' in " + where(name) + "; allowed: " + joined(allowed));
            continue;
        }
        const auto want = node.value<std::string>();
        if (!want) {
            errors.add(node.source(), std::string(k) + " in " + where(name) +
                                          " wants a version in quotes: \"2.3.7\", \"6.7.*\" or \">= 7.16\"");
            continue;
        }
        TextRule rule;
        rule.code = test->code;
        rule.line = node.source().begin.line;
        rule.test = std::string(k);
        std::string error;
        if (!readTextRule(*want, rule, error)) {
            errors.add(node.source(), std::string(k) + " in " + where(name) + ": " + error);
            continue;
        }
        out.texts.push_back(rule);
    }
    // Iterating a TOML table need not follow the file, so rules are sorted by the line they were
    // written on. The sort is stable, so entries from one line keep their order. The judge checks
    // and reports them in this order.
    const auto byLine = [](const auto &a, const auto &b) { return a.line < b.line; };
    std::stable_sort(out.texts.begin(), out.texts.end(), byLine);
    std::stable_sort(out.limits.begin(), out.limits.end(), byLine);
}

} // namespace

// Returns the first match. readProfile refuses a second table for the same model bit, so there is
// at most one. The pointer points into models and is good only while that vector is unchanged.
const ModelProfile *Profile::of(uint8_t model) const
{
    for (const ModelProfile &m : models) {
        if (m.model == model) {
            return &m;
        }
    }
    return nullptr;
}

bool Profile::serialFits(const std::string &serialNumber) const
{
    // Without a pattern every serial fits. regex_search matches anywhere in the serial, so a
    // pattern is anchored only by its own ^ and $.
    return !serial || std::regex_search(serialNumber, *serial);
}

bool Profile::isGolden(const std::string &serialNumber) const
{
    // An empty serial is never golden.
    return !serialNumber.empty() && std::find(golden.begin(), golden.end(), serialNumber) != golden.end();
}

bool checkSerial(const std::string &serialNumber, const Profile *profile, std::string &error)
{
    // The general serial rules come first, and a null profile means only they apply. The line's
    // message names the pattern and the profile's path.
    if (!validSerial(serialNumber, error)) {
        return false;
    }
    if (profile != nullptr && !profile->serialFits(serialNumber)) {
        error = "'" + serialNumber + "' is not a serial number of this line (" + profile->serialPattern + ", from " +
                profile->path + ")";
        return false;
    }
    return true;
}

// Reads the leading dotted number and ignores whatever follows. "7.16.2-rc" gives [7,16,2], "7."
// gives [7], and a text that starts with no digit gives nullopt. A dot is consumed only when a
// digit follows it.
std::optional<std::vector<uint64_t>> dottedVersion(std::string_view text)
{
    std::vector<uint64_t> numbers;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc()) {
            return std::nullopt; // a number too long for any version
        }
        numbers.push_back(value);
        i = static_cast<size_t>(end - text.data());
        if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    if (numbers.empty()) {
        return std::nullopt;
    }
    return numbers;
}

// Digests in one call. SHA-256 gives 32 bytes, written as 64 lowercase hex digits; a failed digest
// gives an empty string.
std::string sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

namespace {

// Debian's TOML reader (toml++ 3.3) asks of some non-ASCII characters
// whether they are whitespace, and its table for that question has holes:
// for the code points below it runs off the end of a switch the compiler was
// told can never be reached, so what it then does is anyone's guess. A
// profile is ASCII by nature (MACs, versions, patterns, test names), so these
// characters are refused before the reader sees them, wherever they stand,
// comments included, with the line they are on.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr std::array<CodeRange, 4> kUnreadable{{
    {0x00A1, 0x0499},
    {0x2C5E, 0x2FFF}, // U+3000 is whitespace, and answered
    {0x3001, 0x3057},
    {0xFB26, 0xFEFE},
}};

// The first character of kUnreadable in the text and its line, if any.
// Malformed UTF-8 is left to the reader, which names it itself.
std::optional<std::pair<char32_t, unsigned int>> unreadableCharacter(std::string_view text)
{
    unsigned int line = 1;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            // Lines are counted on ASCII bytes only. No byte of a multi-byte sequence can be '\n',
            // since every such byte is 0x80 or above.
            line += lead == '\n' ? 1U : 0U;
            ++i;
            continue;
        }
        // The lead byte sets the length: 0xF0 and up means four bytes, 0xE0 three and 0xC0 two. A
        // stray continuation byte counts as one and is then skipped as malformed.
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // For example, "é" is C3 A9: 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t code = length == 4 ? lead & 0x07U : length == 3 ? lead & 0x0FU : lead & 0x1FU;
        // A sequence cut off by the end of the text, or missing a continuation byte, is malformed.
        // Only its lead byte is skipped, so the scan picks up again at the next byte.
        bool whole = length > 1 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xC0U) == 0x80U;
            code = (code << 6U) | (next & 0x3FU);
        }
        if (!whole) {
            ++i;
            continue;
        }
        for (const CodeRange &range : kUnreadable) {
            if (code >= range.first && code <= range.last) {
                return std::pair{code, line};
            }
        }
        i += length;
    }
    return std::nullopt;
}

// [spc]: what a drift on the control charts must be to matter.
void readSpc(const toml::table &spc, Profile &profile, FileErrors &errors)
{
    static constexpr std::array<std::string_view, 2> kKeys{"min_shift_percent", "min_shift_ms"};
    for (const auto &[key, node] : spc) {
        if (!isOneOf(key.str(), kKeys)) {
            errors.add(key.source(),
                       "unknown key '" + std::string(key.str()) + "' in [spc]; allowed: " + joined(kKeys));
            continue;
        }
        const bool percent = key == "min_shift_percent";
        const auto value = node.value<double>();
        // A percentage must lie from 0 to 100; milliseconds need only be 0 or more.
        if (!value || !std::isfinite(*value) || *value < 0 || (percent && *value > 100)) {
            errors.add(node.source(),
                       std::string(key.str()) + " in [spc] wants " +
                           (percent ? "a percentage from 0 to 100" : "a number of milliseconds, 0 or more"));
            continue;
        }
        (percent ? profile.spcMinShiftPercent : profile.spcMinShiftMs) = *value;
    }
}

} // namespace

// Refuses unreadable characters first, then parses, then reads each top-level table while
// collecting every error; any error at all gives nullopt. path is left for loadProfile to set.
std::optional<Profile> readProfile(std::string_view text, std::string_view source, std::vector<std::string> &errors)
{
    FileErrors errs(source, errors);
    if (const auto bad = unreadableCharacter(text)) {
        char code[16];
        // The message gives the code point and its line only; the region's other fields keep their
        // defaults.
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned int>(bad->first));
        toml::source_region where;
        where.begin.line = bad->second;
        errs.add(where, std::string("character ") + code +
                            " cannot be read in a profile; write the profile in ASCII (comments too)");
        return std::nullopt;
    }
    toml::parse_result parsed = toml::parse(text, source);
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        errs.add(error.source(), std::string(error.description()));
        return std::nullopt;
    }
    Profile profile;
    // The hash covers the raw bytes as given, so any byte change, comments and whitespace
    // included, changes it.
    profile.hash = sha256Hex(text);
    static constexpr std::array<std::string_view, 3> kTop{"line", "model", "spc"};
    for (const auto &[key, node] : parsed.table()) {
        if (key == "line" && node.is_table()) {
            readLine(*node.as_table(), profile, errs);
        } else if (key == "spc" && node.is_table()) {
            readSpc(*node.as_table(), profile, errs);
        } else if (key == "model" && node.is_table()) {
            for (const auto &[model, modelNode] : *node.as_table()) {
                // modelBit gives 0 for an unknown name. The name shown and passed on is the
                // catalogue's name for the bit, not the key as written.
                const uint8_t bit = catalogue::modelBit(model.str());
                const std::string_view name = catalogue::modelName(bit);
                if (bit == 0) {
                    errs.add(model.source(),
                             "unknown model '" + std::string(model.str()) + "'; allowed: " + modelNames());
                } else if (!modelNode.is_table()) {
                    errs.add(modelNode.source(), "model." + std::string(name) + " wants a table");
                } else if (profile.of(bit) != nullptr) {
                    errs.add(model.source(), "model " + std::string(name) + " is given twice");
                } else {
                    ModelProfile m;
                    m.model = bit;
                    readModel(*modelNode.as_table(), bit, name, m, errs);
                    profile.models.push_back(std::move(m));
                }
            }
        } else if (key == "line" || key == "model" || key == "spc") {
            errs.add(node.source(), std::string(key.str()) + " wants a table: [" + std::string(key.str()) + "]");
        } else {
            errs.add(key.source(), "unknown key '" + std::string(key.str()) + "'; allowed: " + joined(kTop));
        }
    }
    // Errors from every table are counted together, and a profile with any error is never returned
    // half read.
    if (errs.count() != 0) {
        return std::nullopt;
    }
    return profile;
}

std::optional<Profile> loadProfile(const std::string &path, std::vector<std::string> &errors)
{
    std::error_code ec;
    std::ifstream in;
    // is_regular_file with an error_code does not throw. A missing path or a directory leaves the
    // stream unopened and falls through to "cannot be read".
    if (std::filesystem::is_regular_file(path, ec)) {
        // Binary mode, so no newline translation alters the bytes that are hashed.
        in.open(path, std::ios::binary);
    }
    std::ostringstream bytes;
    // Inserting a stream buffer that yields no characters sets failbit, so an empty file is also
    // reported as unreadable.
    if (!in || !(bytes << in.rdbuf())) {
        errors.push_back(path + ": cannot be read");
        return std::nullopt;
    }
    const std::string text = std::move(bytes).str();
    auto profile = readProfile(text, path, errors);
    if (profile) {
        // The path is set only on success; checkSerial names it in its message.
        profile->path = path;
    }
    return profile;
}

} // namespace station
