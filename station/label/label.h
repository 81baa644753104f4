// A unit's label: one layout (a TOML file of the line's, sizes and places in
// millimetres), three outputs: ZPL for a label printer on raw TCP (port
// 9100), PDF for a CUPS queue, SVG for the page's preview. And the two ways
// to a printer. Values come from the unit's records and are never trusted:
// each output escapes them its own way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace station::label {

// What a label may show, each named by its placeholder: {serial}, {mac},
// {model}, {sysversion}, {date}, {station}.
struct Values {
    std::string serial;
    std::string mac;
    std::string model;
    std::string sysversion;
    std::string date; // "2026-12-17"
    std::string station;
};

// The values a layout is checked with when it is read (an 11-character
// serial, a MAC, ...): every barcode field must hold them and stay on the
// label. Also what a preview shows before there is a unit.
Values sampleValues();

enum class FieldKind : uint8_t { kText, kCode128, kQr, kDataMatrix };

struct Field {
    FieldKind kind = FieldKind::kText;
    double xMm = 0; // top-left corner from the label's top-left corner
    double yMm = 0;
    double heightMm = 3;    // text: the letters' height; Code 128: the bars'; QR, DataMatrix: the symbol's side
    double moduleMm = 0.25; // Code 128: the narrow bar's width (rounded to the printer's dots)
    std::string data;       // with placeholders: "SN {serial}"
    int line = 0;           // in the layout file, for messages
};

struct Layout {
    std::string path; // as given
    double widthMm = 0;
    double heightMm = 0;
    int dpmm = 8; // the ZPL printer's dots per mm: 6, 8 (203 dpi), 12 (300 dpi), 24
    std::vector<Field> fields;
    // A line's own ZPL label with the same placeholders, used for a ZPL
    // printer instead of the fields ("" for none).
    std::string zplTemplate;
    std::string zplTemplatePath;
};

// Reads a layout file; false with every error as "FILE:LINE: what" in
// `errors`, and `layout` left as it was. A layout that loads renders every
// output for any values, but for a value a barcode cannot hold (non-ASCII
// in a Code 128, say, or a serial too long for the label's width): that is
// an error of the rendering, returned as such.
bool loadLayout(const std::string &path, Layout &layout, std::vector<std::string> &errors);
// The same of a layout's text, named `path` in the messages.
bool parseLayout(std::string_view text, const std::string &path, Layout &layout, std::vector<std::string> &errors);
// Adds a line's ZPL template to a layout (or to an empty one: the label is
// then ZPL only). False with "FILE:LINE: what".
bool loadZplTemplate(const std::string &path, Layout &layout, std::vector<std::string> &errors);
bool parseZplTemplate(std::string_view text, const std::string &path, Layout &layout, std::vector<std::string> &errors);

// Copies of one label a print may ask for; outside 1 to this, a render or a
// print is refused.
constexpr int kMaxCopies = 100;

// "" when every field of the layout holds these values and stays on the
// label; else why not, naming the field's line. What toZpl, toPdf and the
// SVG's crossed-out boxes go by: the print thread can ask first.
std::string checkValues(const Layout &layout, const Values &values);

// The label as ZPL, ^XA ... ^XZ, `copies` of it (^PQ). Every value goes in
// through ^FH hex escapes: a '^' or '~' of a value never starts a command.
// "" when a value cannot be printed (see checkValues) or copies is out of
// range; the overload below says why.
std::string toZpl(const Layout &layout, const Values &values, int copies = 1);
bool toZpl(const Layout &layout, const Values &values, int copies, std::string &zpl, std::string &error);
// The label as an SVG document, for the page (values XML-escaped: text is
// drawn as glyph outlines, no value is written as text). Always a document:
// a barcode that cannot hold its value is drawn as a crossed-out box.
std::string toSvg(const Layout &layout, const Values &values);
// The label as a PDF document of the label's size; false with why.
bool toPdf(const Layout &layout, const Values &values, std::string &pdf, std::string &error);

// Where labels go: "tcp://HOST[:PORT]" (a ZPL printer; PORT defaults to
// 9100; an IPv6 address in brackets: "tcp://[fd00::50]:9100") or
// "cups://QUEUE".
struct Printer {
    enum class Kind : uint8_t { kZpl, kCups };
    Kind kind = Kind::kZpl;
    std::string host; // kZpl, without brackets
    uint16_t port = 9100;
    std::string queue; // kCups
    std::string text;  // as given
};
// False with why for anything else.
bool parsePrinter(std::string_view text, Printer &printer, std::string &error);

// Sends one label to the printer: ZPL bytes whole over TCP (the printer
// answers nothing; the label is sent when the printer has taken every byte
// and the connection closes cleanly), or a PDF as a CUPS job of `copies`
// copies titled `title`. False with why ("10.0.0.50:9100 unreachable:
// Connection refused", "CUPS queue X: not accepting jobs"); nothing is half
// sent that a printer would print. `timeoutMs` bounds the whole of sendZpl
// but the name's look-up; printPdf waits on the CUPS server as libcups does
// (its connection's time-out: 30 s).
bool sendZpl(const Printer &printer, std::string_view zpl, int timeoutMs, std::string &error);
bool printPdf(const Printer &printer, std::string_view pdf, const std::string &title, int copies, std::string &error);

} // namespace station::label
