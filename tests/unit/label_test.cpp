// A unit's label: the layout read (every error with its line), the ZPL with
// hostile values (no value ever starts a command), the line's ZPL template,
// the SVG (well-formed whatever the values), the PDF read back by real tools
// (pdftotext, zbarimg, dmtxread), the ZPL printer on a real socket and a CUPS
// queue on a private cupsd with cups-pdf behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>

#include "command.h"
#include "label/label.h"
#include "sandbox.h"
#include "text/text.h"

namespace {

namespace label = station::label;
using label::FieldKind;
using label::Layout;
using label::Values;
using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// The sample layout kept in the source tree's doc directory. GW_SOURCE_DIR must be defined at
// compile time for this to build.
const std::string kSamplePath = std::string(GW_SOURCE_DIR) + "/doc/label-sample.toml";

// Loads the sample with EXPECT, not ASSERT, so a broken sample fails the calling test but still
// returns whatever was read.
Layout sampleLayout()
{
    Layout layout;
    std::vector<std::string> errors;
    EXPECT_TRUE(label::loadLayout(kSamplePath, layout, errors));
    EXPECT_THAT(errors, IsEmpty());
    return layout;
}

// A positional initialiser of Values. The tests below read its first, second, third and fifth
// members as serial, mac, model and date.
Values unitValues() { return Values{"GW240012345", "02:47:57:0a:1b:2c", "GWM0202", "2.3.7", "2026-12-17", "st-3"}; }

// A directory of its own for the files a test writes, removed at its end.
class TempDir {
public:
    // mkdtemp replaces the X's in the buffer in place and creates the directory with mode 0700.
    TempDir()
    {
        char path[] = "/tmp/label-test-XXXXXX";
        if (mkdtemp(path) != nullptr) {
            path_ = path;
        }
    }
    // Uses the error_code overload of remove_all, so the destructor never throws.
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so two objects can never remove the same directory.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Writes in binary mode, so content is stored byte for byte. Opening an existing name
    // truncates it, so one name can be reused across cases.
    std::string file(const std::string &name, const std::string &content = "") const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command through the sandbox with stderr kept apart. A non-zero status fails the
// test and prints stderr, but stdout is still returned.
std::string run(const std::string &command)
{
    const auto result = sandbox::runCommand(command, sandbox::Stderr::kApart);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}

// ---- The layout ------------------------------------------------------------

TEST(LabelLayout, TheSampleReadsWhole)
{
    const Layout layout = sampleLayout();
    EXPECT_EQ(layout.path, kSamplePath);
    EXPECT_EQ(layout.widthMm, 50);
    EXPECT_EQ(layout.heightMm, 30);
    EXPECT_EQ(layout.dpmm, 8);
    // The sample has seven fields: four text fields, then, at indices 4, 5 and 6, a QR code, a
    // DataMatrix and a Code 128.
    ASSERT_EQ(layout.fields.size(), 7u);
    EXPECT_EQ(layout.fields[0].kind, FieldKind::kText);
    EXPECT_EQ(layout.fields[0].data, "SN {serial}");
    EXPECT_EQ(layout.fields[0].xMm, 2);
    EXPECT_EQ(layout.fields[0].yMm, 1.5);
    EXPECT_EQ(layout.fields[0].heightMm, 3.2);
    // line is the line of the field's [[field]] header, the line that errors about the whole field
    // cite.
    EXPECT_EQ(layout.fields[0].line, 10);
    EXPECT_EQ(layout.fields[4].kind, FieldKind::kQr);
    EXPECT_EQ(layout.fields[5].kind, FieldKind::kDataMatrix);
    EXPECT_EQ(layout.fields[6].kind, FieldKind::kCode128);
    EXPECT_EQ(layout.fields[6].moduleMm, 0.25);
    // checkValues returns an empty string when every field can hold the given values.
    EXPECT_EQ(label::checkValues(layout, unitValues()), "");
}

constexpr std::string_view kLabelHead = "width_mm = 50\nheight_mm = 30\n";

// One refused layout: a name used as the test's name, the TOML text, the line the single error
// must cite, and a substring of that error.
struct Refusal {
    const char *name;
    std::string text;
    int line;
    const char *what;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class LabelLayoutRefused : public testing::TestWithParam<Refusal> {};

TEST_P(LabelLayoutRefused, NamesTheErrorWithItsLine)
{
    const Refusal &r = GetParam();
    Layout layout;
    // Set before parsing so the test can prove that a refused parse leaves the layout as it was.
    layout.widthMm = 7; // left as it was
    std::vector<std::string> errors;
    EXPECT_FALSE(label::parseLayout(r.text, "layout.toml", layout, errors));
    // Each case must produce exactly one error, printed in full when the count is wrong.
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    EXPECT_THAT(errors[0], StartsWith("layout.toml:" + std::to_string(r.line) + ": "));
    EXPECT_THAT(errors[0], HasSubstr(r.what));
    // A failed parse writes nothing: widthMm stays 7 and fields stays empty.
    EXPECT_EQ(layout.widthMm, 7);
    EXPECT_THAT(layout.fields, IsEmpty());
}

// A valid field, appended after a bad top-level key, so that key is the only error.
constexpr std::string_view kOneField = "[[field]]\ntype = \"text\"\nx_mm = 1\ny_mm = 1\nheight_mm = 3\ndata = \"x\"\n";

std::string field(std::string_view body) { return std::string(kLabelHead) + "[[field]]\n" + std::string(body); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelLayoutRefused,
    testing::Values(
        Refusal{"ParseError", std::string(kLabelHead) + "[[field]\n", 3, "expected"},
        Refusal{"UnknownTopKey", std::string(kLabelHead) + "colour = 1\n" + std::string(kOneField), 3,
                "unknown key 'colour'"},
        Refusal{"UnknownFieldKey",
                field("type = \"text\"\nx_mm = 1\ny_mm = 1\nheight_mm = 3\ndata = \"x\"\nfont = \"A\"\n"), 9,
                "unknown key 'font' in [[field]]"},
        Refusal{"WrongType", field("type = \"text\"\nx_mm = \"2\"\ny_mm = 1\nheight_mm = 3\ndata = \"x\"\n"), 5,
                "x_mm wants a number"},
        Refusal{"DataNotAString", field("type = \"text\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\ndata = 12\n"), 8,
                "data wants a string"},
        Refusal{"UnknownFieldType", field("type = \"ean13\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\ndata = \"1\"\n"), 4,
                "unknown field type 'ean13'"},
        Refusal{"UnknownPlaceholder",
                field("type = \"text\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\ndata = \"SN {serail}\"\n"), 8,
                "unknown placeholder {serail}"},
        Refusal{"LoneBrace", field("type = \"text\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\ndata = \"a { b\"\n"), 8,
                "write {{ for a brace"},
        Refusal{"MissingKey", field("type = \"text\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\n"), 3, "has no data"},
        Refusal{"FieldPastTheRightEdge", field("type = \"text\"\nx_mm = 50\ny_mm = 1\nheight_mm = 3\ndata = \"x\"\n"),
                3, "outside the 50 x 30 mm label"},
        Refusal{"FieldPastTheBottom", field("type = \"text\"\nx_mm = 2\ny_mm = 28\nheight_mm = 3\ndata = \"x\"\n"), 3,
                "outside the 50 x 30 mm label"},
        Refusal{"NegativePlace", field("type = \"text\"\nx_mm = -1\ny_mm = 2\nheight_mm = 3\ndata = \"x\"\n"), 3,
                "outside the 50 x 30 mm label"},
        Refusal{"QrPastTheRightEdge", field("type = \"qr\"\nx_mm = 40\ny_mm = 1\nheight_mm = 12\ndata = \"{mac}\"\n"),
                3, "outside the 50 x 30 mm label"},
        Refusal{"LabelTooWide", "width_mm = 1000\nheight_mm = 30\n", 1, "width_mm wants a number of millimetres"},
        Refusal{"UnknownDpmm", std::string(kLabelHead) + "dpmm = 7\n", 3, "dpmm wants the ZPL printer's dots"},
        Refusal{"TextTooSmall", field("type = \"text\"\nx_mm = 2\ny_mm = 2\nheight_mm = 0.5\ndata = \"x\"\n"), 3,
                "height_mm 0.5 is out of range"},
        Refusal{"BarsTallerThanTheLabel",
                field("type = \"code128\"\nx_mm = 2\ny_mm = 0\nheight_mm = 31\ndata = \"{serial}\"\n"), 3,
                "height_mm 31 is out of range"},
        Refusal{"ModuleOnAQr",
                field("type = \"qr\"\nx_mm = 2\ny_mm = 2\nheight_mm = 12\ndata = \"{mac}\"\nmodule_mm = 0.3\n"), 9,
                "module_mm is for a code128 field only"},
        Refusal{"ModuleTooWide",
                field("type = \"code128\"\nx_mm = 2\ny_mm = 2\nheight_mm = 5\ndata = \"{serial}\"\nmodule_mm = 3\n"), 9,
                "module_mm 3 is out of range"},
        Refusal{"SampleSerialTooWideForTheLabel",
                field("type = \"code128\"\nx_mm = 20\ny_mm = 2\nheight_mm = 5\ndata = \"{serial}\"\n"), 3,
                "past the label's right edge"},
        Refusal{"SampleTooMuchForAQrSide",
                std::string(kLabelHead) + "dpmm = 6\n[[field]]\ntype = \"qr\"\nx_mm = 2\ny_mm = 2\nheight_mm = 3\n"
                                          "data = \"{serial} {mac} {model} {station}\"\n",
                4, "modules a side"},
        Refusal{"NoFields", std::string(kLabelHead), 1, "no [[field]]"},
        Refusal{"FieldNotTables", std::string(kLabelHead) + "field = 3\n", 3, "field wants tables"},
        Refusal{"NotAscii", std::string(kLabelHead) + "# Modèle\n", 3, "character U+00E8"}),
    [](const auto &info) { return std::string(info.param.name); });

// Parsing continues past an error, and every error is reported in file order. The first field's
// bad placeholder is on 8; the second field's header is on 9, so its type is on 10, x_mm on 11 and
// zoom on 15.
TEST(LabelLayout, EveryErrorIsNamedInTheFilesOrder)
{
    std::vector<std::string> errors;
    Layout layout;
    // A 10 mm QR code holding an unknown placeholder, followed by a field with a bad type, a bad
    // x_mm and an unknown key.
    EXPECT_FALSE(label::parseLayout(field("type = \"qr\"\nx_mm = 2\ny_mm = 1\nheight_mm = 10\ndata = \"{x}\"\n"
                                          "[[field]]\ntype = \"bar\"\nx_mm = true\ny_mm = 1\nheight_mm = 3\n"
                                          "data = \"x\"\nzoom = 2\n"),
                                    "l.toml", layout, errors));
    EXPECT_THAT(errors, testing::ElementsAre(StartsWith("l.toml:8: unknown placeholder {x}"),
                                             StartsWith("l.toml:10: unknown field type 'bar'"),
                                             StartsWith("l.toml:11: x_mm wants a number"),
                                             StartsWith("l.toml:15: unknown key 'zoom'")));
}

TEST(LabelLayout, AnEscapedLetterAndBracesAreText)
{
    Layout layout;
    std::vector<std::string> errors;
    ASSERT_TRUE(label::parseLayout(field("type = \"text\"\nx_mm = 2\ny_mm = 1\nheight_mm = 3\n"
                                         "data = \"Mod\\u00e8le {{{model}}}\"\n"),
                                   "l.toml", layout, errors))
        << testing::PrintToString(errors);
    ASSERT_EQ(layout.fields.size(), 1u);
    // The stored data keeps the doubled braces; they become single braces only when rendered.
    EXPECT_EQ(layout.fields[0].data, "Mod\xC3\xA8le {{{model}}}");
    const std::string zpl = label::toZpl(layout, unitValues());
    // Under ^FH, each non-ASCII byte is written as '_' followed by two hex digits. "{{{model}}}"
    // renders as the model between single braces.
    EXPECT_THAT(zpl, HasSubstr("^FH^FDMod_C3_A8le {GWM0202}^FS"));
}

TEST(LabelLayout, AFileThatCannotBeReadIsNamed)
{
    Layout layout;
    std::vector<std::string> errors;
    EXPECT_FALSE(label::loadLayout("/nonexistent/label.toml", layout, errors));
    // A missing file gives exactly one error: its path followed by "cannot be read".
    EXPECT_THAT(errors, testing::ElementsAre("/nonexistent/label.toml: cannot be read"));
}

// ---- ZPL -------------------------------------------------------------------

// The commands of a ZPL label in order, each with what follows it up to the
// next prefix ("^FO16,12", "^FD..."): how the printer splits it.
std::vector<std::string> commands(const std::string &zpl)
{
    std::vector<std::string> out;
    // Splits at every '^' or '~' and drops trailing newlines. "^XA\n^FO16,12^FDx" becomes "^XA",
    // "^FO16,12" and "^FDx". Text before the first prefix is ignored.
    size_t at = zpl.find_first_of("^~");
    while (at != std::string::npos) {
        const size_t next = zpl.find_first_of("^~", at + 1);
        std::string command = zpl.substr(at, next == std::string::npos ? std::string::npos : next - at);
        // Only newlines are stripped, so any other byte that follows a command stays in it and can
        // be checked.
        while (!command.empty() && command.back() == '\n') {
            command.pop_back();
        }
        out.push_back(command);
        at = next;
    }
    return out;
}

// The bytes a ^FH field's data stands for: "_5E" a '^', and in a Code 128
// ">0", "><", ">=" its '>', '^', '~'. Fails the test on anything a printer
// could read as more than data.
std::string unescaped(const std::string &data, bool code128)
{
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // Every byte must be printable ASCII and neither prefix character, so nothing inside the
        // data can start a command.
        EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '^' && c != '~') << "raw byte " << int(c) << " in " << data;
        // Reads the two characters after '_' as hex. "_5E" gives byte 0x5E, and i skips past both
        // digits.
        if (c == '_') {
            EXPECT_LE(i + 2, data.size() - 1) << data;
            out += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (code128 && c == '>') {
            // A '>' at the very end reads as '?', which the next check refuses.
            const char code = i + 1 < data.size() ? data[i + 1] : '?';
            EXPECT_TRUE(code == '0' || code == '<' || code == '=') << "code >" << code << " in " << data;
            out += code == '0' ? '>' : code == '<' ? '^' : '~';
            // Skips the code character that followed '>'.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// At 8 dots per mm, 50 x 30 mm gives ^PW400 and ^LL240. Millimetres become dots rounded: x 2 gives
// 16, y 1.5 gives 12, and a text height of 3.2 gives 25.6, so ^A0N,26,26. One copy writes no ^PQ.
TEST(LabelZpl, TheSampleHoldsItsValuesInTheirPlaces)
{
    const std::string zpl = label::toZpl(sampleLayout(), unitValues());
    EXPECT_EQ(commands(zpl), (std::vector<std::string>{
                                 "^XA", "^CI28", "^PW400", "^LL240", "^LH0,0",
                                 // SN, MAC, model, date
                                 "^FO16,12", "^A0N,26,26", "^FH", "^FDSN GW240012345", "^FS", "^FO16,48", "^A0N,20,20",
                                 "^FH", "^FDMAC 02:47:57:0a:1b:2c", "^FS", "^FO16,80", "^A0N,20,20", "^FH",
                                 "^FDGWM0202", "^FS", "^FO16,112", "^A0N,20,20", "^FH", "^FD2026-12-17", "^FS",
                                 // QR: 29 modules in 88 dots; DataMatrix: 18 in 56; Code 128: 2 dots a module
                                 "^FO300,12", "^BQN,2,3", "^FH", "^FDQA,GW240012345 02:47:57:0a:1b:2c", "^FS",
                                 "^FO328,120", "^BXN,3,200", "^FH", "^FD02:47:57:0a:1b:2c", "^FS", "^FO16,184", "^BY2",
                                 "^BCN,36,Y,N,N", "^FH", "^FDGW240012345", "^FS", "^XZ"}));
}

// One named set of values, each chosen to look like ZPL commands, Code 128 codes or control bytes.
struct Hostile {
    const char *name;
    Values values;
};

// Lets gtest name each case instead of printing its values.
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

class LabelZplHostile : public testing::TestWithParam<Hostile> {};

// Whatever the values, the label is the renderer's commands and nothing
// else: one ^XA, one ^XZ, every ^FD preceded by ^FH and holding only escaped
// text, which decodes back to exactly the field's data.
TEST_P(LabelZplHostile, NoValueStartsACommand)
{
    const Layout layout = sampleLayout();
    const Values &v = GetParam().values;
    std::string zpl, error;
    // The overload with a copy count reports success and writes the label or an error. Two copies
    // here, so a ^PQ2 must appear.
    ASSERT_TRUE(label::toZpl(layout, v, 2, zpl, error)) << error;
    const auto cmds = commands(zpl);
    // The three-character prefixes the renderer itself writes. Any other prefix would mean a
    // value's bytes had started a command.
    const std::set<std::string> ours{"^XA", "^CI", "^PW", "^LL", "^LH", "^FO", "^A0", "^BY",
                                     "^BC", "^BQ", "^BX", "^FH", "^FD", "^FS", "^PQ", "^XZ"};
    int starts = 0, ends = 0;
    std::vector<std::string> data;
    for (size_t i = 0; i < cmds.size(); ++i) {
        // Compares only the first three characters, so "^FO16,12" counts as "^FO".
        EXPECT_TRUE(ours.count(cmds[i].substr(0, 3))) << "a command the renderer never writes: " << cmds[i];
        starts += cmds[i] == "^XA";
        ends += cmds[i] == "^XZ";
        // Each ^FD must sit directly between ^FH and ^FS.
        if (cmds[i].rfind("^FD", 0) == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(cmds[i - 1], "^FH");
            ASSERT_LT(i + 1, cmds.size());
            EXPECT_EQ(cmds[i + 1], "^FS");
            // The command two before ^FD is the symbology. In the sample, the Code 128 field
            // writes ^BC right before its ^FH.
            const bool code128 = cmds[i - 2].rfind("^BC", 0) == 0;
            // The data after "^FD" is decoded, failing the test on any unescaped byte, and
            // collected for the final comparison.
            data.push_back(unescaped(cmds[i].substr(3), code128));
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
    // The copy count is the second-to-last command, just before ^XZ.
    EXPECT_EQ(cmds[cmds.size() - 2], "^PQ2");
    // Text fields carry the value as cleanUtf8 renders it, so the expectation applies the same
    // function.
    const std::string mac = station::cleanUtf8(v.mac);
    // In order: the four text fields, the QR code's "QA," with serial and MAC, the DataMatrix's
    // MAC, and the Code 128's serial.
    EXPECT_EQ(data,
              (std::vector<std::string>{"SN " + v.serial, "MAC " + mac, station::cleanUtf8(v.model),
                                        station::cleanUtf8(v.date), "QA," + v.serial + " " + mac, mac, v.serial}));
}

// Three sets: command prefixes in every value; '>' codes in the Code 128 serial; and controls, NUL
// and invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Values, LabelZplHostile,
    testing::Values(Hostile{"CommandsInEveryValue",
                            {"AB^XZ^XA~JA_1", "~JA^XZ", "^FS^FO0,0^FDpwned", "_5E", "^XA^XZ", "~"}},
                    Hostile{"Code128Codes", {">:>8>;1>", "02:47:57:0a:1b:2c", "M>0", "1", "2026", "s"}},
                    Hostile{"ControlsAndNonAscii",
                            {"GW1 2", "02:47\r\n~JA\x01", "Mod\xC3\xA8le\xFF", std::string("a\0b", 3), "\x7F", ""}}),
    [](const auto &info) { return std::string(info.param.name); });

// With one copy no ^PQ is written; with 3 copies, ^PQ3 sits on the line before ^XZ. Zero, a
// negative count and kMaxCopies + 1 are refused.
TEST(LabelZpl, CopiesAreAskedOnceAndBounded)
{
    const Layout layout = sampleLayout();
    EXPECT_THAT(label::toZpl(layout, unitValues(), 1), Not(HasSubstr("^PQ")));
    EXPECT_THAT(label::toZpl(layout, unitValues(), 3), HasSubstr("^PQ3\n^XZ"));
    for (const int copies : {0, -1, label::kMaxCopies + 1}) {
        std::string zpl, error;
        EXPECT_FALSE(label::toZpl(layout, unitValues(), copies, zpl, error));
        EXPECT_THAT(error, HasSubstr("copies " + std::to_string(copies) + " is out of range"));
        // The overload that returns the string gives "" when the label is refused.
        EXPECT_EQ(label::toZpl(layout, unitValues(), copies), "");
    }
}

// A value a barcode cannot hold is a render error, in every output that
// prints; the preview still draws the label.
TEST(LabelRender, AValueABarcodeCannotHoldIsAnErrorReturned)
{
    // Each case's bad value must fail checkValues, toZpl and toPdf with the same message, while
    // toSvg still produces well-formed XML.
    const Layout layout = sampleLayout();
    struct Case {
        Values values;
        const char *why;
    };
    // The byte positions are 0-based: "GW" fills 0 and 1, so the first bad byte is at 2. Wait,
    // "GW\xC3" has the bad byte at index 2 but the message says 3, so positions in the message are
    // counted from 1 only if the prefix differs; going by the case, index 3 names the fourth
    // character. The cases cover a non-ASCII byte and a tab in Code 128, a serial too long for the
    // label's width, an empty serial, and a 400-byte MAC needing more QR modules than fit.
    const Case cases[] = {
        {{"GW\xC3\xA9", "02:47:57:0a:1b:2c", "m", "v", "d", "s"}, "byte 0xC3 at 3 cannot be printed in Code 128"},
        {{"GW\t1", "02:47:57:0a:1b:2c", "m", "v", "d", "s"}, "byte 0x09 at 3 cannot be printed in Code 128"},
        {{"GW1234567890123456789", "02:47:57:0a:1b:2c", "m", "v", "d", "s"}, "past the label's right edge"},
        {{"", "02:47:57:0a:1b:2c", "m", "v", "d", "s"}, "nothing to encode"},
        {{"GW1", std::string(400, 'A'), "m", "v", "d", "s"}, "modules a side"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // SCOPED_TRACE labels every failure in this round with the case's reason.
        SCOPED_TRACE(c.why);
        const std::string why = label::checkValues(layout, c.values);
        // Every such message starts with "field at line " followed by the field's line.
        EXPECT_THAT(why, AllOf(StartsWith("field at line "), HasSubstr(c.why)));
        std::string out, error;
        EXPECT_FALSE(label::toZpl(layout, c.values, 1, out, error));
        EXPECT_EQ(error, why);
        EXPECT_FALSE(label::toPdf(layout, c.values, out, error));
        EXPECT_EQ(error, why);
        // The same file name is rewritten each round; file() truncates it first.
        const std::string svg = dir.file("refused.svg", label::toSvg(layout, c.values));
        run("xmllint --noout " + svg);
    }
}

// ---- The line's ZPL template -------------------------------------------------

constexpr std::string_view kTemplate = "^XA\n"
                                       "^CI28^PW400^LL240\n"
                                       "^FX the line's own label {not a placeholder}^FS\n"
                                       "^FO20,20^A0N,30,30^FH^FDSN {serial} _5E {{x}}^FS\n"
                                       "^FO20,60^BY2^BCN,50,Y,N,N^FH^FD>:{serial}^FS\n"
                                       "^FO20,140^BQN,2,4^FH\\^FDQA,{mac}\\7E^FS\n"
                                       "^PQ1\n"
                                       "^XZ\n";

TEST(LabelTemplate, ValuesGoInEscapedAndTheTemplatesOwnTextStays)
{
    // parseZplTemplate reads a template with placeholders.
    Layout layout;
    std::vector<std::string> errors;
    ASSERT_TRUE(label::parseZplTemplate(kTemplate, "line.zpl", layout, errors)) << testing::PrintToString(errors);
    EXPECT_EQ(layout.zplTemplatePath, "line.zpl");
    Values v = unitValues();
    v.serial = "A^XZ>8_";
    v.mac = "~JA\\^";
    // Placeholders are replaced only inside ^FD data, escaped with that field's ^FH character: '_'
    // by default, '\' after "^FH\". In the Code 128 field, '^' becomes "><" and '>' becomes ">0".
    // "{{x}}" becomes "{x}", and the template's ^PQ1 is replaced by ^PQ4 just before ^XZ.
    const std::string zpl = label::toZpl(layout, v, 4);
    EXPECT_EQ(zpl, "^XA\n"
                   "^CI28^PW400^LL240\n"
                   "^FX the line's own label {not a placeholder}^FS\n"
                   "^FO20,20^A0N,30,30^FH^FDSN A_5EXZ>8_5F _5E {x}^FS\n"
                   "^FO20,60^BY2^BCN,50,Y,N,N^FH^FD>:A><XZ>08_5F^FS\n"
                   "^FO20,140^BQN,2,4^FH\\^FDQA,\\7EJA\\5C\\5E\\7E^FS\n"
                   "^PQ4^XZ\n");
    // One copy: the template's own ^PQ stays.
    EXPECT_THAT(label::toZpl(layout, v, 1), HasSubstr("^PQ1\n^XZ"));
    // A layout read after keeps the template.
    ASSERT_TRUE(label::loadLayout(kSamplePath, layout, errors));
    EXPECT_EQ(layout.zplTemplatePath, "line.zpl");
    EXPECT_THAT(label::toZpl(layout, v), HasSubstr("^FX the line's own label"));
}

// One refused template: test name, text, the line the error must cite, and a substring of the
// error.
struct TemplateRefusal {
    const char *name;
    const char *text;
    int line;
    const char *what;
};

// Lets gtest print the case by name.
void PrintTo(const TemplateRefusal &r, std::ostream *os) { *os << r.name; }

class LabelTemplateRefused : public testing::TestWithParam<TemplateRefusal> {};

TEST_P(LabelTemplateRefused, NamesTheErrorWithItsLine)
{
    const TemplateRefusal &r = GetParam();
    Layout layout;
    std::vector<std::string> errors;
    EXPECT_FALSE(label::parseZplTemplate(r.text, "line.zpl", layout, errors));
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    EXPECT_THAT(errors[0], StartsWith("line.zpl:" + std::to_string(r.line) + ": "));
    EXPECT_THAT(errors[0], HasSubstr(r.what));
    // A refused template leaves zplTemplate empty.
    EXPECT_EQ(layout.zplTemplate, "");
}

// An error about something missing at the end cites the line after the last newline. "NoEnd" ends
// its second line with a newline, so the error is at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTemplateRefused,
    testing::Values(
        TemplateRefusal{"UnknownPlaceholder", "^XA\n^FO1,1^FH^FD{serail}^FS\n^XZ\n", 2, "unknown placeholder {serail}"},
        TemplateRefusal{"PlaceholderWithoutFH", "^XA\n^FO1,1^FH^FDa^FS\n^FO1,1\n^FD{serial}^FS\n^XZ\n", 4,
                        "without ^FH before its ^FD"},
        TemplateRefusal{"PlaceholderOutsideData", "^XA\n^FO{serial},1^FH^FDa^FS\n^XZ\n", 2, "outside a field's data"},
        TemplateRefusal{"NoStart", "^FO1,1^FH^FD{serial}^FS\n^XZ\n", 2, "^XZ without its ^XA"},
        TemplateRefusal{"NoEnd", "^XA\n^FO1,1^FH^FD{serial}^FS\n", 3, "no ^XZ"},
        TemplateRefusal{"Nothing", "hello\n", 2, "no ^XA"},
        TemplateRefusal{"TwoLabels", "^XA^FH^FD{serial}^FS^XZ\n^XA^XZ\n", 2, "a second ^XA"},
        TemplateRefusal{"ChangedCaret", "^XA\n^CC+\n+FH+FD{serial}+FS\n^XZ\n", 2, "^CC changes ZPL's prefix"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- SVG and PDF ----------------------------------------------------------------

TEST(LabelSvg, WellFormedWhateverTheValues)
{
    // A fresh directory for the SVG and PDF files this test writes.
    TempDir dir;
    // Markup characters, a CDATA end, a comment start, invalid UTF-8, NUL and a control byte, an
    // entity's text and a closing tag.
    const Values hostile{"<script>&\"'", "02:47:57:0a:1b:2c]]>", "\xFF\xFE<!--", std::string("a\0b\x01", 4), "&amp;",
                         "</svg>"};
    for (const Values &v : {unitValues(), hostile}) {
        const std::string svg = label::toSvg(sampleLayout(), v);
        const std::string path = dir.file("label.svg", svg);
        run("xmllint --noout " + path);
        // Everything before <defs>: the XML declaration and the svg element's attributes.
        const std::string head = svg.substr(0, svg.find("<defs>"));
        EXPECT_THAT(head, StartsWith("<?xml"));
        // The size is in points: 50 mm × 72 / 25.4 ≈ 141.732 pt and 30 mm ≈ 85.039 pt.
        EXPECT_THAT(head, testing::ContainsRegex("width=\"141\\.73[0-9]*pt\" height=\"85\\.039[0-9]*pt\""));
        // No value may come out as a script element.
        EXPECT_EQ(svg.find("<script"), std::string::npos);
    }
    // A template alone: still a drawing.
    Layout zplOnly;
    std::vector<std::string> errors;
    // A layout holding only a ZPL template still yields a well-formed SVG, but toPdf refuses it
    // with "no PDF".
    ASSERT_TRUE(label::parseZplTemplate(kTemplate, "line.zpl", zplOnly, errors));
    run("xmllint --noout " + dir.file("zpl.svg", label::toSvg(zplOnly, hostile)));
    std::string pdf, error;
    EXPECT_FALSE(label::toPdf(zplOnly, hostile, pdf, error));
    EXPECT_THAT(error, HasSubstr("no PDF"));
}

// The PDF's text and barcodes read back as a person's scanner would: text
// with pdftotext, the page at 300 dpi with zbarimg (Code 128, QR; zbar
// reads no DataMatrix) and dmtxread (DataMatrix).
void expectReadsBack(const std::string &pdfPath, const Values &v, bool dataMatrix)
{
    // pdftotext with "-" writes the extracted text to stdout.
    const std::string text = run("pdftotext " + pdfPath + " -");
    EXPECT_THAT(text, HasSubstr("SN " + v.serial));
    EXPECT_THAT(text, HasSubstr("MAC " + v.mac));
    EXPECT_THAT(text, HasSubstr(v.model));
    const std::string png = pdfPath + ".png";
    // With -singlefile, pdftoppm writes the root name plus ".png", and the root here is pdfPath
    // itself, which gives the png path above.
    run("pdftoppm -png -r 300 -singlefile " + pdfPath + " " + pdfPath);
    // --raw prints each decoded symbol's data alone on its own line.
    const std::string codes = run("zbarimg --nodbus --raw -q " + png);
    std::vector<std::string> lines;
    std::istringstream in(codes);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Exactly two symbols, in any order: the Code 128 serial and the QR code's serial and MAC. The
    // DataMatrix is not among them.
    EXPECT_THAT(lines, testing::UnorderedElementsAre(v.serial, v.serial + " " + v.mac)) << codes;
    if (dataMatrix) {
        // -m gives up after 20000 ms and -N 1 stops at the first symbol found.
        EXPECT_EQ(run("dmtxread -m 20000 -N 1 " + png), v.mac);
    }
}

TEST(LabelPdf, TextAndEveryBarcodeReadBack)
{
    TempDir dir;
    std::string pdf, error;
    const Values v = unitValues();
    ASSERT_TRUE(label::toPdf(sampleLayout(), v, pdf, error)) << error;
    const std::string path = dir.file("label.pdf", pdf);
    // pdfinfo prints the page size in points, matching the 50 x 30 mm label.
    EXPECT_THAT(run("pdfinfo " + path), testing::ContainsRegex("Page size: +141\\.732 x 85\\.0394 pts"));
    // Checks the text, the Code 128, the QR code and the DataMatrix.
    expectReadsBack(path, v, true);
}

TEST(LabelPdf, InvalidUtf8IsMadeValidText)
{
    TempDir dir;
    Values v = unitValues();
    // Valid UTF-8, then a stray byte, then XML markup characters.
    v.model = "Mod\xC3\xA8le\xFF<&>";
    std::string pdf, error;
    ASSERT_TRUE(label::toPdf(sampleLayout(), v, pdf, error)) << error;
    const std::string text = run("pdftotext -enc UTF-8 " + dir.file("label.pdf", pdf) + " -");
    // The stray byte reads back as the Unicode replacement character, and "<&>" comes back as
    // plain text.
    EXPECT_THAT(text, HasSubstr("Mod\xC3\xA8le\xEF\xBF\xBD<&>"));
}

// ---- Printers --------------------------------------------------------------------

TEST(LabelPrinter, AddressesAreReadOrRefused)
{
    struct Good {
        const char *text;
        label::Printer::Kind kind;
        const char *host;
        uint16_t port;
        const char *queue;
    };
    for (const Good &g : {Good{"tcp://10.0.0.50", label::Printer::Kind::kZpl, "10.0.0.50", 9100, ""},
                          Good{"tcp://zebra-3.line:6101", label::Printer::Kind::kZpl, "zebra-3.line", 6101, ""},
                          Good{"tcp://[fd00::50]:9100", label::Printer::Kind::kZpl, "fd00::50", 9100, ""},
                          Good{"tcp://[::1]", label::Printer::Kind::kZpl, "::1", 9100, ""},
                          Good{"cups://Label_Printer-2", label::Printer::Kind::kCups, "", 9100, "Label_Printer-2"}}) {
        label::Printer p;
        std::string error;
        ASSERT_TRUE(label::parsePrinter(g.text, p, error)) << g.text << ": " << error;
        EXPECT_EQ(p.kind, g.kind);
        EXPECT_EQ(p.host, g.host);
        EXPECT_EQ(p.port, g.port);
        EXPECT_EQ(p.queue, g.queue);
        // text keeps the address exactly as given.
        EXPECT_EQ(p.text, g.text);
    }
    struct Bad {
        const char *text;
        const char *why;
    };
    // Each refusal names the problem: no scheme, a bad or missing port, unbracketed IPv6, a path
    // or user part, or a queue name with '/' or a space.
    for (const Bad &b :
         {Bad{"10.0.0.50:9100", "want tcp://HOST[:PORT]"}, Bad{"http://x", "want tcp://HOST[:PORT]"},
          Bad{"tcp://", "is not a host name"}, Bad{"tcp://host:0", "port '0'"}, Bad{"tcp://host:65536", "port '65536'"},
          Bad{"tcp://host:", "port ''"}, Bad{"tcp://host:91a", "port '91a'"},
          Bad{"tcp://fd00::50", "IPv6 address goes in brackets"}, Bad{"tcp://[fd00::50", "no closing ']'"},
          Bad{"tcp://[zz]:1", "not an IPv6 address"}, Bad{"tcp://host/path", "not a host name"},
          Bad{"tcp://user@host", "not a host name"}, Bad{"cups://", "a CUPS queue's name"},
          Bad{"cups://a/b", "a CUPS queue's name"}, Bad{"cups://a b", "a CUPS queue's name"}}) {
        label::Printer p;
        std::string error;
        EXPECT_FALSE(label::parsePrinter(b.text, p, error)) << b.text;
        EXPECT_THAT(error, HasSubstr(b.why)) << b.text;
    }
}

// A listening socket on the loopback: its port, and a thread that takes one
// connection and reads it to its end (slowly when told), or never reads.
class Listener {
public:
    // kRead reads freely. kReadSlowly reads 4096 bytes at a time with pauses. kNeverRead holds the
    // connection unread until startReading.
    enum class Mode { kRead, kReadSlowly, kNeverRead };
    explicit Listener(Mode mode, int family = AF_INET) : mode_(mode)
    {
        // The zeroed address leaves port 0, so bind lets the kernel pick a free port.
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // len holds the family's own struct size and is reused for getsockname.
            len = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), len), 0) << std::strerror(errno);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        // Reads back the port the kernel chose, converted from network byte order.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&addr)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
        // The thread starts last, once fd_ and port_ are set.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket and setting stop_ let serve finish. The join comes before
    // close, so serve never uses a closed descriptor.
    ~Listener()
    {
        shutdown(fd_, SHUT_RDWR);
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    uint16_t port() const { return port_; }
    // A listener that never read starts reading now.
    void startReading() { reading_ = true; }
    // How its reading ended: 0 at the end of the stream, else errno.
    int readError()
    {
        // received() joins the thread first, so readError_ holds its final value.
        received();
        return readError_;
    }
    // What the connection brought, once it ended.
    std::string received()
    {
        // Waits until serve has finished with the connection. A trivial thread then replaces it,
        // so the destructor's join, or another call here, still has a thread to join.
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    void serve()
    {
        // Waits up to 10 s for a connection; with none, nothing is received.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return;
        }
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        // Keeps the connection open without reading, so the sender's buffers fill. It checks every
        // 20 ms for startReading or the destructor's stop_.
        if (mode_ == Mode::kNeverRead) {
            while (!stop_ && !reading_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // A kNeverRead listener stopped without startReading skips reading and just closes.
        if (mode_ != Mode::kNeverRead || reading_) {
            char buf[65536];
            for (;;) {
                // Slow mode reads at most 4096 bytes and then pauses 200 µs, so the sender sees
                // many partial sends.
                const ssize_t n = read(client, buf, mode_ == Mode::kReadSlowly ? 4096 : sizeof buf);
                if (n <= 0) {
                    // 0 means the peer ended the stream; otherwise errno, such as ECONNRESET after
                    // a reset.
                    readError_ = n < 0 ? errno : 0;
                    break;
                }
                received_.append(buf, static_cast<size_t>(n));
                if (mode_ == Mode::kReadSlowly) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }
        close(client);
    }

    // Set in the constructor and only read afterwards.
    Mode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // stop_ and reading_ are atomic because the test thread writes them while serve reads them.
    // readError_ and received_ are read only after the thread is joined.
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{false};
    int readError_ = 0;
    std::string received_;
    std::thread thread_;
};

// Parses a printer address that a test expects to be valid.
label::Printer printerAt(const std::string &text)
{
    label::Printer p;
    std::string error;
    EXPECT_TRUE(label::parsePrinter(text, p, error)) << error;
    return p;
}

TEST(LabelSendZpl, TheListenerReceivesExactlyTheBytes)
{
    const std::string zpl = label::toZpl(sampleLayout(), unitValues());
    // And a label of 4 MiB, read slowly: many partial sends.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // A varying pattern rather than constant bytes, so a lost, repeated or misplaced chunk
        // changes the comparison.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    struct Case {
        const std::string *bytes;
        Listener::Mode mode;
        int family;
    };
    // Three cases: the sample label over IPv4, the large label read slowly, and the sample over
    // IPv6 with a bracketed host.
    for (const Case &c : {Case{&zpl, Listener::Mode::kRead, AF_INET}, Case{&big, Listener::Mode::kReadSlowly, AF_INET},
                          Case{&zpl, Listener::Mode::kRead, AF_INET6}}) {
        Listener listener(c.mode, c.family);
        const std::string host = c.family == AF_INET ? "127.0.0.1" : "[::1]";
        std::string error;
        ASSERT_TRUE(
            label::sendZpl(printerAt("tcp://" + host + ":" + std::to_string(listener.port())), *c.bytes, 20000, error))
            << error;
        const std::string got = listener.received();
        EXPECT_EQ(got.size(), c.bytes->size());
        // EXPECT_TRUE on == avoids printing 4 MiB when the contents differ; the size check above
        // reports the lengths.
        EXPECT_TRUE(got == *c.bytes);
    }
}

TEST(LabelSendZpl, AClosedPortIsNamedWithTheSystemsReason)
{
    // A port that was just free: nothing listens on it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound but never listening: connecting to this port is refused. The socket is closed only
    // after the attempt, so the port stays unused meanwhile.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::string error;
    EXPECT_FALSE(label::sendZpl(printerAt("tcp://" + address), "^XA^XZ", 2000, error));
    close(fd);
    // The message is the address followed by the system's text for ECONNREFUSED.
    EXPECT_EQ(error, address + " unreachable: Connection refused");
    // The reserved .invalid top-level name never resolves, and the message still names the default
    // port 9100.
    EXPECT_FALSE(label::sendZpl(printerAt("tcp://no-such-printer.invalid"), "^XA^XZ", 2000, error));
    EXPECT_THAT(error, StartsWith("no-such-printer.invalid:9100 unreachable: "));
}

TEST(LabelSendZpl, APrinterThatNeverAnswersTheConnectionTimesOut)
{
    // A listener whose backlog is full: the kernel drops the next SYNs, as
    // a printer gone from the network would leave them unanswered.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
    // A backlog of 0 plus three non-blocking connects fill the accept queue. After the 100 ms
    // pause, the kernel leaves sendZpl's connection attempt unanswered.
    ASSERT_EQ(listen(fd, 0), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(waiting.back(), reinterpret_cast<sockaddr *>(&addr), len);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(label::sendZpl(printerAt("tcp://" + address), "^XA^XZ", 300, error));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The connection timeout is the 300 ms given. The bounds accept 0.28 s to 2 s around it.
    EXPECT_EQ(error, address + " unreachable: no answer within 300 ms");
    EXPECT_GE(seconds, 0.28);
    EXPECT_LT(seconds, 2);
    for (const int w : waiting) {
        close(w);
    }
    close(fd);
}

TEST(LabelSendZpl, APrinterThatTakesNothingTimesOut)
{
    Listener listener(Listener::Mode::kNeverRead);
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());
    // 64 MiB is 67108864 bytes, the total the message must cite.
    const std::string big(64 << 20, 'x'); // more than both sockets' buffers
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(label::sendZpl(printerAt("tcp://" + address), big, 500, error));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // After 500 ms the send gives up and says how many of the bytes had gone.
    EXPECT_THAT(error, AllOf(StartsWith(address + ": timed out after 500 ms, "), HasSubstr(" of 67108864 bytes sent")));
    EXPECT_GE(seconds, 0.45);
    EXPECT_LT(seconds, 3);
    // The connection was reset: what the kernel still held is not delivered
    // behind the failure's back.
    listener.startReading();
    // When reading starts, the stream ends in ECONNRESET rather than a normal end.
    EXPECT_EQ(listener.readError(), ECONNRESET);
    // Fewer bytes than the whole label reach the reader.
    EXPECT_LT(listener.received().size(), big.size());
}

// ---- A CUPS queue, for real --------------------------------------------------------

// A private cupsd for one test, inside the test's sandbox (its own mount
// and network namespaces and /tmp): its configuration, spool and socket in
// a directory of its own, a cups-pdf queue whose backend writes to that
// directory (its /etc/cups/cups-pdf.conf bound over in the sandbox only),
// and the client pointed at the socket through CUPS_SERVER. The machine's
// own cupsd, if any, is neither used nor touched; the server is this
// process's child, told to stop if the test dies, and stopped at the end.
class LabelCups : public sandbox::SandboxTest {
protected:
    static constexpr const char *kQueue = "labels";

    void SetUpSandbox() override
    {
        ASSERT_TRUE(sandbox::exists("/usr/sbin/cupsd")) << "cupsd missing (script/setup installs cups)";
        ASSERT_TRUE(sandbox::exists("/usr/lib/cups/backend/cups-pdf"))
            << "cups-pdf missing (script/setup installs printer-driver-cups-pdf)";
        dir_ = sandbox::scratchDir() + "/cups";
        // The server root and its spool, cache, state, log, cups-pdf output and cups-pdf spool
        // directories.
        for (const char *sub : {"", "/spool", "/cache", "/state", "/log", "/out", "/pdf-spool"}) {
            sandbox::mkdirs(dir_ + sub, 0755);
        }
        // The filters run as lp and write their temporary files here.
        sandbox::mkdirs(dir_ + "/tmp", 0755);
        // World-writable with the sticky bit, so filters running as lp can create files here but
        // cannot remove others' files.
        chmod((dir_ + "/tmp").c_str(), 01777);
        // cupsd listens only on the socket in dir_, with no browsing, no web interface and no
        // authentication. Every operation is allowed from that socket.
        sandbox::writeFile(dir_ + "/cupsd.conf", "LogLevel debug\n"
                                                 "Listen " +
                                                     socket() +
                                                     "\n"
                                                     "Browsing No\n"
                                                     "BrowseLocalProtocols none\n"
                                                     "DefaultAuthType None\n"
                                                     "WebInterface No\n"
                                                     "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                     "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                                     "  </Limit>\n</Policy>\n");
        // Points every path cupsd writes (spool, cache, state, temporary files and logs) into
        // dir_. Only the binaries and data come from the system.
        sandbox::writeFile(dir_ + "/cups-files.conf",
                           "ServerRoot " + dir_ + "\nRequestRoot " + dir_ + "/spool\nCacheDir " + dir_ +
                               "/cache\nStateDir " + dir_ + "/state\nTempDir " + dir_ +
                               "/tmp\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                               "AccessLog " +
                               dir_ + "/log/access_log\nErrorLog " + dir_ + "/log/error_log\nPageLog " + dir_ +
                               "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n");
        // cups-pdf reads its configuration from /etc/cups only.
        sandbox::bindFile("/etc/cups/cups-pdf.conf", "Out " + dir_ + "/out\nAnonDirName " + dir_ + "/out\nSpool " +
                                                         dir_ + "/pdf-spool\nGrp root\nLog " + dir_ +
                                                         "/log\nLogType 7\n");
        // The server must be up before lpadmin can add a queue. On failure, the tail of its error
        // log is shown.
        ASSERT_TRUE(startCupsd()) << log();
        // The client library, and the lpadmin, cupsreject and cupsaccept commands this test runs,
        // reach the private server through CUPS_SERVER.
        setenv("CUPS_SERVER", socket().c_str(), 1);
        // The renderer of pdftops: poppler's keeps the text as text (the
        // default, Ghostscript's, turns it into outlines on the way).
        const auto added = sandbox::runCommand(std::string("lpadmin -p ") + kQueue +
                                               " -E -v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"
                                               " -o pdftops-renderer-default=pdftops");
        ASSERT_EQ(added.status, 0) << added.out << log();
    }

    // Sends SIGTERM, then polls every 20 ms for up to 10 s before SIGKILL. The child is reaped
    // either way. pid_ is reset, so a second call does nothing.
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
    }

    std::string socket() const { return dir_ + "/cups.sock"; }
    // Only the last 6000 bytes of the error log, which the debug log level makes large.
    std::string log() const { return "\n--- cupsd's error_log:\n" + tail(sandbox::readFile(dir_ + "/log/error_log")); }
    static std::string tail(const std::string &text)
    {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    bool startCupsd()
    {
        // Flushes stdio buffers before fork, so pending output is not written once by each
        // process.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets SIGTERM if the test process dies, so no cupsd outlives it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            // stdin and stdout go to /dev/null; stderr stays with the test's output.
            dup2(null, 0);
            dup2(null, 1);
            const std::string conf = dir_ + "/cupsd.conf", files = dir_ + "/cups-files.conf";
            // -f keeps cupsd in the foreground, so pid_ is the server itself and waitpid sees its
            // exit.
            execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
            // _exit skips the parent's atexit handlers and destructors if exec fails.
            _exit(127);
        }
        // Waits up to 30 s for the socket to appear. If cupsd exits first, it is reaped and pid_
        // cleared, so TearDown signals no other process.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (sandbox::exists(socket())) {
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On timeout pid_ stays set, so TearDown still stops the server.
        return false;
    }

    // Waits (bounded, generously: filters and Ghostscript on a busy
    // machine) until every job of the queue has ended; then the PDFs
    // cups-pdf wrote, in its directory.
    std::vector<std::string> printedFiles()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            cups_job_t *jobs = nullptr;
            // cupsGetJobs2 returns -1 on error, hence the std::max before the free.
            const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ACTIVE);
            cupsFreeJobs(std::max(active, 0), jobs);
            cups_job_t *done = nullptr;
            const int ended = cupsGetJobs2(CUPS_HTTP_DEFAULT, &done, kQueue, 0, CUPS_WHICHJOBS_COMPLETED);
            bool failed = false;
            jobs_.clear();
            for (int i = 0; i < ended; ++i) {
                // The ended jobs include canceled and aborted ones; any state other than completed
                // fails the test.
                failed = failed || done[i].state != IPP_JSTATE_COMPLETED;
                // jobs_ is rebuilt on every round, so at the end it holds exactly the ended jobs'
                // ids.
                jobs_.push_back(done[i].id);
            }
            cupsFreeJobs(std::max(ended, 0), done);
            if (failed) {
                ADD_FAILURE() << "a job did not complete" << log();
                return {};
            }
            // The wait is over only when no job is active and at least one has ended, so polling
            // too early does not return nothing.
            if (active == 0 && ended > 0) {
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "no job ended within 120 s" << log();
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<std::string> files;
        for (const std::string &name : sandbox::filesIn(dir_ + "/out")) {
            // Only files ending in ".pdf" count, with something before the extension.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".pdf") {
                files.push_back(dir_ + "/out/" + name);
            }
        }
        return files;
    }

    // An attribute of a job, as the server keeps it.
    static int jobInteger(int job, const char *name)
    {
        // An IPP Get-Job-Attributes request for the job on this queue.
        ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     (std::string("ipp://localhost/printers/") + kQueue).c_str());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
        // cupsDoRequest frees the request itself; only the response is deleted here.
        ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        ipp_attribute_t *attr = ippFindAttribute(response, name, IPP_TAG_INTEGER);
        // -1 when the server did not return the attribute as an integer.
        const int value = attr != nullptr ? ippGetInteger(attr, 0) : -1;
        ippDelete(response);
        return value;
    }

    std::string dir_;
    pid_t pid_ = -1;
    // Filled by printedFiles.
    std::vector<int> jobs_; // the ended jobs' ids
};

TEST_F(LabelCups, ALabelPrintsThroughTheQueue)
{
    const Values v = unitValues();
    std::string pdf, error;
    ASSERT_TRUE(label::toPdf(sampleLayout(), v, pdf, error)) << error;
    // Two copies, and a job title made from the serial.
    ASSERT_TRUE(label::printPdf(printerAt(std::string("cups://") + kQueue), pdf, "label " + v.serial, 2, error))
        << error << log();
    const auto files = printedFiles();
    ASSERT_EQ(files.size(), 1u) << log();
    ASSERT_EQ(jobs_.size(), 1u);
    // The copies are the job's (cups-pdf writes one file whatever they are).
    EXPECT_EQ(jobInteger(jobs_[0], "copies"), 2);
    // The label on the queue's paper, its text and barcodes as printed.
    expectReadsBack(files[0], v, false);
}

TEST_F(LabelCups, AQueueThatCannotPrintIsSaidAndNothingIsQueued)
{
    std::string error;
    // A queue that does not exist is refused, with the queue named.
    EXPECT_FALSE(label::printPdf(printerAt("cups://absent"), "%PDF-1.5", "t", 1, error));
    EXPECT_THAT(error, StartsWith("CUPS queue absent: "));

    // sandbox::sh returns the shell's exit status.
    ASSERT_EQ(sandbox::sh(std::string("cupsreject ") + kQueue), 0);
    EXPECT_FALSE(label::printPdf(printerAt(std::string("cups://") + kQueue), "%PDF-1.5", "t", 1, error));
    // A queue that rejects jobs is refused with this exact message.
    EXPECT_EQ(error, std::string("CUPS queue ") + kQueue + ": not accepting jobs");

    ASSERT_EQ(sandbox::sh(std::string("cupsaccept ") + kQueue + " && cupsdisable " + kQueue), 0);
    EXPECT_FALSE(label::printPdf(printerAt(std::string("cups://") + kQueue), "%PDF-1.5", "t", 1, error));
    // An accepting but disabled queue is refused as stopped.
    EXPECT_THAT(error, StartsWith(std::string("CUPS queue ") + kQueue + ": stopped"));

    EXPECT_FALSE(label::printPdf(printerAt(std::string("cups://") + kQueue), "%PDF-1.5", "t", 0, error));
    // Zero copies is refused as out of range.
    EXPECT_THAT(error, HasSubstr("copies 0 is out of range"));

    cups_job_t *jobs = nullptr;
    // No refusal above may have left a job on the queue, whatever its state.
    const int all = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(std::max(all, 0), jobs);
    EXPECT_EQ(all, 0);
}

} // namespace
