// The line's profile: reading (every error named with its line and what is
// allowed) and judging a unit's replies by it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "profile/profile.h"

namespace {

using station::judge;
using station::Profile;
using station::readProfile;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;

// One sample for the reading and judging tests: two MAC ranges written in two spellings, a serial
// pattern, three kinds of version text (exact, at least, glob) and GWM0202 limits on reply fields
// and durations. The lower-case [model.gwm0101] checks that model names are matched in any case.
// The bare key zwave-include.pir is a TOML dotted key, so it parses as a nested table, yet it must
// still count as one limit.
constexpr std::string_view kSample = R"toml(
[line]
mac_ranges = ["02:47:57:00:00:00-02:47:57:ff:ff:ff", "0A-1B-2C-00-00-01"]
serial = "^GW[0-9]{8}$"

[model.GWM0202]
sysversion = "2.3.7"
zwversion = ">= 7.16"
zbversion = "6.7.*"

[model.GWM0202.limits]
"zwave-include.battery" = { min = 20, marginal_min = 30 }
"modem-usb" = { max_s = 15.0 }
"ping-host" = { max_s = 3.5, marginal_s = 3.2 }
zwave-include.pir = { max = 1 }

[model.gwm0101]
sysversion = "1.0.*"
)toml";

// Reads kSample afresh on each call. Any read error fails the calling test. value_or then hands
// back an empty Profile, so the caller can still report its own failures instead of dereferencing
// an empty result.
Profile sample()
{
    std::vector<std::string> errors;
    auto profile = readProfile(kSample, "line.toml", errors);
    EXPECT_THAT(errors, testing::IsEmpty());
    return profile.value_or(Profile{});
}

// Turns a reply written as text into the byte vector that judge takes as a unit's data.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The guard against costly repeats leaves real label patterns alone: braces
// in a class or escaped are letters, and nested small counts are fine.
TEST(ProfileRead, ASerialPatternOfSmallRepeatsReads)
{
    std::vector<std::string> errors;
    // A TOML literal string (single quotes), so the backslash reaches the regex and \{ is a
    // literal brace. Braces inside [A-Z{}] are characters, not counts. The nested counts stay in
    // bounds: {0,64} is exactly the 64 allowed, and (-[a-z]{1,3}){0,64} expands to at most 3 × 64
    // = 192 copies, well under the 4096 refused in PatternNestsRepeatsTooDeep.
    const auto p = station::readProfile(R"([line]
serial = '^[A-Z{}]{2}\{[0-9]{4,6}(-[a-z]{1,3}){0,64}$'
)",
                                        "p.toml", errors);
    // Printing the errors on failure shows which guard refused the pattern.
    ASSERT_TRUE(p) << testing::PrintToString(errors);
    // Traced through the pattern: "G}" takes [A-Z{}]{2}, "{" takes \{, "1234" takes [0-9]{4,6},
    // then "-ab" and "-c" are two rounds of the group.
    EXPECT_TRUE(p->serialFits("G}{1234-ab-c"));
    // Only three digits follow the brace, one short of {4,6}.
    EXPECT_FALSE(p->serialFits("GW{123"));
}

TEST(ProfileRead, TheSampleReadsWhole)
{
    const Profile p = sample();
    ASSERT_EQ(p.macRanges.size(), 2U);
    EXPECT_EQ(p.macRanges[0].text, "02:47:57:00:00:00-02:47:57:ff:ff:ff");
    EXPECT_EQ(p.macRanges[1].text, "0a:1b:2c:00:00:01-0a:1b:2c:00:00:01");
    // "^GW[0-9]{8}$" wants exactly eight digits, so seven fail.
    EXPECT_TRUE(p.serialFits("GW12345678"));
    EXPECT_FALSE(p.serialFits("GW1234567"));
    const station::ModelProfile *m = p.of(catalogue::kGwm0202);
    ASSERT_NE(m, nullptr);
    // The three version keys of [model.GWM0202]: sysversion, zwversion and zbversion.
    EXPECT_EQ(m->texts.size(), 3U);
    // Four limits: battery, modem-usb, ping-host and the dotted zwave-include.pir.
    EXPECT_EQ(m->limits.size(), 4U);
    ASSERT_NE(p.of(catalogue::kGwm0101), nullptr); // the model's name in any case
    // GWM0303 has no section in the sample, so the lookup gives null rather than a default model.
    EXPECT_EQ(p.of(catalogue::kGwm0303), nullptr);
    // The profile's hash is 64 hex characters. The next line pins sha256Hex to the known digest of
    // "abc", so that hash is a SHA-256 written in lower-case hex.
    EXPECT_EQ(p.hash.size(), 64U);
    EXPECT_EQ(station::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One refused profile. name becomes the gtest name, so it must be a unique identifier.
struct BadCase {
    const char *name;
    std::string text;
    std::vector<std::string> errors; // each a piece of one error, in order
};

class ProfileRefused : public testing::TestWithParam<BadCase> {};

TEST_P(ProfileRefused, NamesEveryErrorWithItsLine)
{
    std::vector<std::string> errors;
    EXPECT_FALSE(readProfile(GetParam().text, "p.toml", errors));
    // The counts must match exactly. An extra or a missing error fails the case even if every
    // expected piece is found, so each bad value must be reported once and reading must go on past
    // it.
    ASSERT_EQ(errors.size(), GetParam().errors.size()) << testing::PrintToString(errors);
    // Matching by position also checks the order of errors, which follows their lines in the file.
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_THAT(errors[i], HasSubstr(GetParam().errors[i]));
    }
}

// The cases cover several kinds of input. TOML syntax errors carry only a position. Unknown keys
// list what is allowed. Range and type checks are reported per value. Serial patterns are guarded
// before compiling: counts over 64, even ones too long for an integer, back-references past 64,
// and nesting over 4096 copies ({64}·{64}·{2} is 8192). Some characters are refused with their
// code point. A model given in two spellings is caught.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileRefused,
    testing::Values(
        BadCase{"NotToml", "[line\nserial = 1\n", {"p.toml:1:"}},
        // A character no key starts with, after "[": an error with its line
        // in every build (toml++'s own assert fired here without NDEBUG).
        BadCase{"NoKeyAfterBracket", "\n[\x0f", {"p.toml:2:"}},
        BadCase{"UnknownTopKey", "[lines]\n", {"p.toml:1: unknown key 'lines'; allowed: line, model"}},
        BadCase{"UnknownLineKey",
                "[line]\nserials = \"x\"\n",
                {"p.toml:2: unknown key 'serials' in [line]; allowed: mac_ranges, serial, max_attempts, golden, "
                 "golden_every_h"}},
        // The line's rules: a count of failed runs, the golden units and
        // how often one must pass; each bad value named where it stands.
        BadCase{"AttemptsOutOfRange",
                "[line]\nmax_attempts = 0\n",
                {"p.toml:2: max_attempts wants a whole number of failed runs from 1 to 1000, such as 3"}},
        BadCase{"AttemptsNotANumber", "[line]\nmax_attempts = \"3\"\n", {"p.toml:2: max_attempts wants"}},
        BadCase{"AttemptsTooMany", "[line]\n\nmax_attempts = 1001\n", {"p.toml:3: max_attempts wants"}},
        BadCase{"GoldenNotAList",
                "[line]\ngolden = \"GW00000001\"\n",
                {"p.toml:2: golden wants a list of serial numbers such as [\"GW00000001\"]"}},
        BadCase{"GoldenItemsThatAreNoSerialNumbers",
                "[line]\ngolden = [\n  \"GW00000001\",\n  7,\n  \"GW 2\",\n]\n",
                {"p.toml:4: golden: not a serial number in quotes", "p.toml:5: golden: "}},
        // The golden units are scanned as any unit: the line's pattern must
        // take them, whichever of the two keys comes first.
        BadCase{"GoldenOutsideTheLinesPattern",
                "[line]\ngolden = [\"GW00000001\", \"XX00000002\"]\nserial = \"^GW[0-9]{8}$\"\n",
                {"p.toml:2: golden: 'XX00000002' is not a serial number of this line (^GW[0-9]{8}$)"}},
        BadCase{"GoldenEveryOutOfRange",
                "[line]\ngolden_every_h = 0\n",
                {"p.toml:2: golden_every_h wants a number of hours above 0, such as 8"}},
        BadCase{"GoldenEveryNotANumber",
                "[line]\ngolden_every_h = \"8 h\"\ngolden_every_h2 = 1\n",
                {"p.toml:2: golden_every_h wants a number of hours", "p.toml:3: unknown key 'golden_every_h2'"}},
        BadCase{"GoldenEveryLongerThanAYear", "[line]\ngolden_every_h = 9000.5\n", {"p.toml:2: golden_every_h wants"}},
        BadCase{"UnknownModel",
                "[model.GWM0999]\nsysversion = \"1\"\n",
                {"p.toml:1: unknown model 'GWM0999'; allowed: GWM0101, GWM0202, GWM0303, GWM0404"}},
        BadCase{"MisspeltTestAndATestOfAnotherModel",
                "[model.GWM0101]\nsysverion = \"1\"\nzwversion = \"7\"\n",
                {"p.toml:2: unknown key 'sysverion' in [model.GWM0101]; allowed: sysversion, limits",
                 "p.toml:3: unknown key 'zwversion'"}},
        BadCase{"MalformedRangesEachNamed",
                "[line]\nmac_ranges = [\"02:47:57:00:00:00-02:47:57\", \"02:47:57:00:00:09-02:47:57:00:00:01\", 7]\n",
                {"p.toml:2: malformed MAC range '02:47:57:00:00:00-02:47:57'", "the first not above the last",
                 "(not a string)"}},
        BadCase{"MalformedVersions",
                "[model.GWM0202]\nzwversion = \">= 7.x\"\nzbversion = \"\"\nsysversion = 2\n",
                {"p.toml:2: zwversion in [model.GWM0202]: '>= 7.x' wants a dotted version after '>='",
                 "p.toml:3: zbversion", "p.toml:4: sysversion in [model.GWM0202] wants a version in quotes"}},
        BadCase{"PatternTooLongToMatchSafely",
                "[line]\nserial = \"" + std::string(201, 'a') + "\"\n",
                {"p.toml:2: serial pattern is longer than 200 characters"}},
        BadCase{
            "BadPattern", "[line]\nserial = \"^GW[0-9\"\n", {"p.toml:2: serial '^GW[0-9' is not a regular expression"}},
        // A count the regex engine would spell out as that many copies (or
        // overflow on): refused before it is compiled.
        BadCase{"PatternRepeatsTooOften",
                "[line]\nserial = \"^GW[0-t]{83333333333333333333333}$\"\n",
                {"p.toml:2: serial pattern repeats something more than 64 times ({83333333333333333333333}); a "
                 "serial number has at most 64 characters"}},
        BadCase{"PatternWithALongCountNeverClosed",
                "[line]\nserial = \"^GW[0-9]{8333333333333333333333,3;3}$\"\n",
                {"p.toml:2: serial pattern repeats something more than 64 times ({8333333333333333333333)"}},
        // "[]" is an empty class in these patterns: the count after it counts.
        BadCase{"PatternWithALongCountAfterAnEmptyClass",
                "[line]\nserial = \"^0GWt-[]{83333333333333333333333333}$\"\n",
                {"p.toml:2: serial pattern repeats something more than 64 times ({83333333333333333333333333})"}},
        BadCase{"PatternRefersBackTooFar",
                "[line]\nserial = \"^(GW)\\\\83333333333333333333333$\"\n",
                {"p.toml:2: serial pattern refers back to a group past 64 (\\83333333333333333333333)"}},
        BadCase{"SpcShiftsOutOfRange",
                "[spc]\nmin_shift_percent = 150\nmin_shift_ms = -1\nmin_shift = 3\n",
                {"p.toml:2: min_shift_percent in [spc] wants a percentage from 0 to 100",
                 "p.toml:3: min_shift_ms in [spc] wants a number of milliseconds, 0 or more",
                 "p.toml:4: unknown key 'min_shift' in [spc]; allowed: min_shift_percent, min_shift_ms"}},
        BadCase{"PatternNestsRepeatsTooDeep",
                "[line]\nserial = \"^((([0-9]{64}){64}){2})$\"\n",
                {"p.toml:2: serial pattern nests its repeats too deep (more than 4096 copies of one part)"}},
        BadCase{"LimitOfAnUnknownTestAndField",
                "[model.GWM0202.limits]\nping = { max_s = 1 }\n\"zwave-include.batery\" = { min = 1 }\n"
                "\"ping-host.battery\" = { min = 1 }\n",
                {"p.toml:2: 'ping' in [model.GWM0202.limits] is no test of GWM0202; allowed: model, mac,",
                 "p.toml:3: 'zwave-include.batery' in [model.GWM0202.limits]: zwave-include has no field 'batery'; "
                 "allowed: battery, pir",
                 "p.toml:4: 'ping-host.battery' in [model.GWM0202.limits]: ping-host has no field 'battery'; "
                 "allowed: none"}},
        BadCase{"LimitKeysOfTheWrongKind",
                "[model.GWM0202.limits]\n\"ping-host\" = { max = 3 }\n\"zwave-include.pir\" = { max_s = 1 }\n",
                {"p.toml:2: unknown key 'max' in 'ping-host' of [model.GWM0202.limits] (a duration, in seconds); "
                 "allowed: min_s, max_s, marginal_s",
                 "p.toml:3: unknown key 'max_s' in 'zwave-include.pir' of [model.GWM0202.limits] (a field of the "
                 "data); allowed: min, max, marginal_min, marginal_max"}},
        BadCase{"BoundsThatCannotHold",
                "[model.GWM0202.limits]\n\"ping-host\" = { marginal_s = 3.2 }\n"
                "\"ping-gw\" = { max_s = 3.0, marginal_s = 3.2 }\n\"wan\" = { min_s = 2, max_s = 1 }\n"
                "\"modem-usb\" = { max_s = \"15\" }\n\"sim\" = {}\n",
                {"p.toml:2: 'ping-host' of [model.GWM0202.limits] sets no bound; want min_s or max_s",
                 "p.toml:3: 'ping-gw' of [model.GWM0202.limits]: marginal_s wants a max_s above it",
                 "p.toml:4: 'wan' of [model.GWM0202.limits]: its minimum is above its maximum",
                 "p.toml:5: max_s in 'modem-usb' of [model.GWM0202.limits] wants a number",
                 "p.toml:6: 'sim' of [model.GWM0202.limits] sets no bound"}},
        // Characters the TOML reader cannot classify safely, each refused
        // with its line wherever it stands; the first and last of each run.
        BadCase{"UnreadableCharacterInAComment",
                "[line]\n# Pr\xC3\xBC"
                "fplatz 3\n",
                {"p.toml:2: character U+00FC cannot be read in a profile"}},
        BadCase{"UnreadableCharacterAfterABareWord",
                "[line]\n0a1b\xCE\x9C\xCC\x99"
                "4es\n",
                {"p.toml:2: character U+039C"}},
        BadCase{"UnreadableRunEdges", "a = \"\xC2\xA1\xD2\x99\"\n", {"p.toml:1: character U+00A1"}},
        BadCase{"UnreadableCjkPunctuation", "\n\n# \xE3\x80\x81\n", {"p.toml:3: character U+3001"}},
        BadCase{"UnreadableLastOfTheHigh", "# \xEF\xBB\xBE\n", {"p.toml:1: character U+FEFE"}},
        BadCase{"ModelGivenTwiceInTwoSpellings",
                "[model.GWM0101]\n[model.gwm0101]\n",
                {"p.toml:2: model GWM0101 is given twice"}}),
    [](const testing::TestParamInfo<BadCase> &info) { return info.param.name; });

// The line's rules as read: a unit's failed runs before it is refused, the
// golden units and how often one must pass (8 h when not said); none of them
// when the profile says nothing.
TEST(ProfileRead, TheLinesRulesAreReadAndDefaultToNone)
{
    // maxAttempts 0 stands for "not set"; goldenEveryH falls back to 8 hours when not given.
    struct Case {
        const char *text;
        int maxAttempts;
        std::vector<std::string> golden;
        double everyH;
    };
    // The second case sets golden before serial. It reads, because GW00000001 fits the pattern
    // given after it: the check waits until both keys are known. The empty text yields every
    // default.
    const Case cases[] = {
        {"[line]\nmax_attempts = 3\ngolden = [\"GW00000001\", \"GW00000002\"]\ngolden_every_h = 12\n",
         3,
         {"GW00000001", "GW00000002"},
         12},
        {"[line]\ngolden = [\"GW00000001\"]\ngolden_every_h = 0.5\nserial = \"^GW[0-9]{8}$\"\n",
         0,
         {"GW00000001"},
         0.5},
        {"[line]\nmax_attempts = 1000\n", 1000, {}, 8},
        {"[line]\ngolden = []\n", 0, {}, 8},
        {"", 0, {}, 8},
    };
    for (const Case &c : cases) {
        // Names the profile text in any failure, since all cases share one test.
        SCOPED_TRACE(c.text);
        std::vector<std::string> errors;
        const auto p = readProfile(c.text, "p.toml", errors);
        ASSERT_TRUE(p) << testing::PrintToString(errors);
        EXPECT_EQ(p->maxAttempts, c.maxAttempts);
        EXPECT_EQ(p->golden, c.golden);
        EXPECT_DOUBLE_EQ(p->goldenEveryH, c.everyH);
        // isGolden accepts each listed serial, checked against the parsed list.
        for (const std::string &serial : c.golden) {
            EXPECT_TRUE(p->isGolden(serial));
        }
        // A serial in no case's list, and the empty serial, are never golden, not even when the
        // golden list is empty.
        EXPECT_FALSE(p->isGolden("GW00000003"));
        EXPECT_FALSE(p->isGolden(""));
    }
}

// Each text is a single comment line. Success shows that the refusal of unreadable characters
// (UnreadableCharacterInAComment and the like) leaves these code points to the TOML reader.
TEST(ProfileRead, CharactersTheReaderAnswersForAreLeftToIt)
{
    // No-break space, ideographic space and the byte order mark are answered
    // by the reader's table; U+049A and U+3058 sit just past the refused runs.
    for (const char *text : {"# \xC2\xA0\n", "# \xE3\x80\x80\n", "# \xD2\x9A \xE3\x81\x98 \xE2\xB1\x9D\n"}) {
        std::vector<std::string> errors;
        EXPECT_TRUE(readProfile(text, "p.toml", errors)) << text << testing::PrintToString(errors);
    }
}

// A path that cannot be read gives exactly one error, prefixed by the path as given.
TEST(ProfileRead, UnreadableFileIsNamed)
{
    std::vector<std::string> errors;
    EXPECT_FALSE(station::loadProfile("/nonexistent/line.toml", errors));
    EXPECT_THAT(errors, ElementsAre("/nonexistent/line.toml: cannot be read"));
    errors.clear();
    // "/" exists but is a directory. It gets the same message as a missing file.
    EXPECT_FALSE(station::loadProfile("/", errors));
    EXPECT_THAT(errors, ElementsAre("/: cannot be read"));
}

TEST(ProfileRead, TheFileIsKeptWithItsPathAndHash)
{
    const std::string path = testing::TempDir() + "/profile_test_line.toml";
    // The temporary ofstream is flushed and closed at the end of this statement, before
    // loadProfile opens the file.
    std::ofstream(path) << kSample;
    std::vector<std::string> errors;
    const auto p = station::loadProfile(path, errors);
    ASSERT_TRUE(p) << testing::PrintToString(errors);
    EXPECT_EQ(p->path, path);
    // The hash is taken over the file's exact bytes, so it equals sha256Hex of the written text.
    EXPECT_EQ(p->hash, station::sha256Hex(kSample));
}

// One reply to judge. limits is the full text expected from judge: each applicable limit with its
// value, joined by "; ", and empty when the profile sets no limit for that model and test.
struct JudgeCase {
    const char *name;
    uint8_t model;
    uint16_t code;
    std::vector<uint8_t> data;
    int durationMs;
    bool failed;
    bool marginal;
    std::string limits;
};

class ProfileJudges : public testing::TestWithParam<JudgeCase> {};

TEST_P(ProfileJudges, ValueAgainstItsLimit)
{
    const JudgeCase &c = GetParam();
    // Every case is judged against the freshly read sample profile.
    const auto j = judge(sample(), c.model, c.code, c.data, c.durationMs);
    EXPECT_EQ(j.failed, c.failed);
    EXPECT_EQ(j.marginal, c.marginal);
    EXPECT_EQ(j.limits, c.limits);
}

TEST(ProfileJudge, TheMessageOfAFailNamesOnlyWhatBrokeItsLimit)
{
    // The third and fourth "|"-separated fields are the battery and pir values, as the expected
    // texts show.
    const auto j = judge(sample(), catalogue::kGwm0202, 0x0502, bytes("0a1b2c3d4e5f|6.81|19|0"), 9000);
    EXPECT_TRUE(j.failed);
    // broken names only the failing field. Here pir 0 is within "<= 1" and is left out, while
    // limits (OneFieldOutFailsTheTest) lists both fields.
    EXPECT_EQ(j.broken, "zwave-include.battery 19, want >= 20, marginal below 30");
}

// A short name for GWM0202, the model with limits in the sample.
constexpr uint8_t k202 = catalogue::kGwm0202;

// Worked bounds. ping-host (max_s 3.5, marginal_s 3.2): 3200 ms passes cleanly, since marginal
// starts past 3.2; 3312 ms is marginal; 3501 ms fails. Versions compare by number, so 7.9 is below
// 7.16 even though the text sorts above it. A trailing newline is dropped from the shown value,
// and bytes that are no text are shown in hex. The line's MAC ranges apply even to GWM0303, which
// has no section of its own, while its missing model rules mean a version reply gets no limit. A
// test with no limit yields an empty text whatever its duration.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProfileJudges,
    testing::Values(
        JudgeCase{"ExactVersion", k202, 0x0002, bytes("2.3.7"), 10, false, false, "sysversion 2.3.7, want 2.3.7"},
        JudgeCase{"WrongVersion", k202, 0x0002, bytes("2.3.6\n"), 10, true, false, "sysversion 2.3.6, want 2.3.7"},
        JudgeCase{"NewerByNumbersNotByText", k202, 0x0004, bytes("7.9"), 10, true, false,
                  "zwversion 7.9, want >= 7.16"},
        JudgeCase{"ComparedVersionWithASuffix", k202, 0x0004, bytes("7.16.1-rc2"), 10, false, false,
                  "zwversion 7.16.1-rc2, want >= 7.16"},
        JudgeCase{"NoVersionAtAll", k202, 0x0004, bytes("unknown"), 10, true, false, "zwversion unknown, want >= 7.16"},
        JudgeCase{"BinaryIsNoVersion", k202, 0x0004, {0x07, 0x10}, 10, true, false, "zwversion '07 10', want >= 7.16"},
        JudgeCase{"Glob", k202, 0x0003, bytes("6.7.8"), 10, false, false, "zbversion 6.7.8, want 6.7.*"},
        JudgeCase{"GlobMissed", k202, 0x0003, bytes("6.8.0"), 10, true, false, "zbversion 6.8.0, want 6.7.*"},
        JudgeCase{
            "MacInsideTheLinesBlock",
            k202,
            0x0001,
            {0x02, 0x47, 0x57, 0x12, 0x34, 0x56},
            10,
            false,
            false,
            "mac 02:47:57:12:34:56, want 02:47:57:00:00:00-02:47:57:ff:ff:ff or 0a:1b:2c:00:00:01-0a:1b:2c:00:00:01"},
        JudgeCase{
            "MacOutside",
            catalogue::kGwm0303,
            0x0001,
            {0x02, 0x47, 0x58, 0, 0, 0},
            10,
            true,
            false,
            "mac 02:47:58:00:00:00, want 02:47:57:00:00:00-02:47:57:ff:ff:ff or 0a:1b:2c:00:00:01-0a:1b:2c:00:00:01"},
        JudgeCase{
            "MacOfASingleRangeEnd",
            k202,
            0x0001,
            {0x0a, 0x1b, 0x2c, 0, 0, 1},
            10,
            false,
            false,
            "mac 0a:1b:2c:00:00:01, want 02:47:57:00:00:00-02:47:57:ff:ff:ff or 0a:1b:2c:00:00:01-0a:1b:2c:00:00:01"},
        JudgeCase{"DurationInside",
                  k202,
                  0x0103,
                  {},
                  3200,
                  false,
                  false,
                  "ping-host took 3.200 s, want <= 3.5 s, marginal past 3.2 s"},
        JudgeCase{"DurationMarginal",
                  k202,
                  0x0103,
                  {},
                  3312,
                  false,
                  true,
                  "ping-host took 3.312 s, want <= 3.5 s, marginal past 3.2 s"},
        JudgeCase{"DurationTooSlow",
                  k202,
                  0x0103,
                  {},
                  3501,
                  true,
                  false,
                  "ping-host took 3.501 s, want <= 3.5 s, marginal past 3.2 s"},
        JudgeCase{"FieldsEachJudged", k202, 0x0502, bytes("0a1b2c3d4e5f|6.81|25|1"), 9000, false, true,
                  "zwave-include.battery 25, want >= 20, marginal below 30; zwave-include.pir 1, want <= 1"},
        JudgeCase{"OneFieldOutFailsTheTest", k202, 0x0502, bytes("0a1b2c3d4e5f|6.81|19|0"), 9000, true, false,
                  "zwave-include.battery 19, want >= 20, marginal below 30; zwave-include.pir 0, want <= 1"},
        JudgeCase{"FieldOfDataThatIsNoDevice", k202, 0x0502, bytes("garbage"), 9000, true, false,
                  "zwave-include.battery missing, want >= 20, marginal below 30; zwave-include.pir missing, want <= 1"},
        JudgeCase{"AnotherModelsRulesDoNotApply", catalogue::kGwm0303, 0x0002, bytes("9.9.9"), 10, false, false, ""},
        JudgeCase{"NoLimitForTheTest", k202, 0x0101, {}, 99999, false, false, ""}),
    [](const testing::TestParamInfo<JudgeCase> &info) { return info.param.name; });

} // namespace
