// The label as ZPL, from the layout's fields or from the line's own template.
//
// ZPL reads '^' as the start of a format command and '~' as the start of a
// control command wherever they stand, field data included: a serial
// "AB^XZ^XA~JA" written raw would end the label, start another and cancel
// the printer's jobs. So no value is ever written raw. Each field's data is
// preceded by ^FH, which makes the hex indicator ('_' unless ^FH names
// another) introduce two hex digits, and a value's '^', '~', the indicator
// itself and every byte outside printable ASCII are written that way
// (_5E, _7E, _5F, _0A, _C3). ^CI28 makes the printer read the bytes as UTF-8.
// A Code 128 field (^BC) reads a '>' as the start of a code of its own
// (">:" start in subset B, ">8" FNC1): there a '>' is written ">0", and '^'
// and '~' as "><" and ">=", Zebra's codes for these three characters in
// subset B, so a value never changes the symbol's subset or adds a function
// character. The data of a Code 128 is checked to be printable ASCII first.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "label/label.h"
#include "label/parts.h"

namespace station::label {

namespace {

constexpr char kIndicator = '_';

void hexByte(std::string &out, char indicator, unsigned char c)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += indicator;
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

// A value as ^FH field data (see the top of this file).
std::string escaped(std::string_view value, char indicator, bool code128)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (code128 && (c == '>' || c == '^' || c == '~')) {
            out += '>';
            out += c == '>' ? '0' : c == '^' ? '<' : '=';
        } else if (c < 0x20 || c > 0x7E || c == '^' || c == '~' || ch == indicator || c == kIndicator) {
            hexByte(out, indicator, c);
        } else {
            out += ch;
        }
    }
    return out;
}

int dots(double mm, int dpmm) { return static_cast<int>(std::lround(mm * dpmm)); }

bool fromFields(const Layout &layout, const Values &values, int copies, std::string &zpl, std::string &error)
{
    const int dpmm = layout.dpmm > 0 ? layout.dpmm : 8;
    std::string out = "^XA\n^CI28\n";
    out += "^PW" + std::to_string(dots(layout.widthMm, dpmm)) + "\n";
    out += "^LL" + std::to_string(dots(layout.heightMm, dpmm)) + "\n";
    out += "^LH0,0\n";
    for (const Field &field : layout.fields) {
        const std::string data = parts::substitute(field.data, values);
        out += "^FO" + std::to_string(dots(field.xMm, dpmm)) + "," + std::to_string(dots(field.yMm, dpmm));
        const int height = std::max(1, dots(field.heightMm, dpmm));
        std::string prefix;
        if (field.kind == FieldKind::kText) {
            out += "^A0N," + std::to_string(height) + "," + std::to_string(height);
        } else {
            parts::Barcode barcode;
            if (!parts::encodeBarcode(layout, field, data, barcode, error)) {
                return false;
            }
            const std::string module = std::to_string(barcode.moduleDots);
            switch (field.kind) {
            case FieldKind::kCode128:
                out += "^BY" + module + "^BCN," + std::to_string(height) + ",Y,N,N";
                break;
            case FieldKind::kQr:
                out += "^BQN,2," + module;
                prefix = "QA,"; // error correction Q, data mode chosen by the printer
                break;
            case FieldKind::kDataMatrix:
                out += "^BXN," + module + ",200";
                break;
            case FieldKind::kText:
                break;
            }
        }
        out += "^FH^FD" + prefix + escaped(data, kIndicator, field.kind == FieldKind::kCode128) + "^FS\n";
    }
    if (copies > 1) {
        out += "^PQ" + std::to_string(copies) + "\n";
    }
    out += "^XZ\n";
    zpl = std::move(out);
    return true;
}

// ---- The line's template -------------------------------------------------

// What a template is made of, as the printer reads it: commands ("^FO",
// "~JA": a prefix and two letters, their parameters up to the next prefix),
// field data (after ^FD or ^FV, up to the next prefix) and comments (^FX).
// One walk serves both the check and the substitution.
struct TemplateWalk {
    TemplateWalk(std::string_view text_, const std::string &path_) : text(text_), path(path_) {}

    std::string_view text;
    const std::string &path;
    std::vector<std::string> *errors = nullptr; // checking
    const Values *values = nullptr;             // substituting into `out`
    int copies = 1;
    std::string out;

    int line = 1;
    int labels = 0, ends = 0;
    bool inLabel = false;
    size_t endAt = std::string::npos; // of the ^XZ in `out`

    void fail(int at, const std::string &what)
    {
        if (errors != nullptr) {
            errors->push_back(path + ":" + std::to_string(at) + ": " + what);
        }
    }

    // Copies text, counting lines; outside field data a placeholder is an
    // error (it would go in unescaped, or not at all).
    void plain(std::string_view part)
    {
        for (size_t i = 0; i < part.size(); ++i) {
            if (part[i] == '{' && errors != nullptr) {
                size_t end = i + 1;
                while (end < part.size() && (std::isalnum(static_cast<unsigned char>(part[end])) || part[end] == '_')) {
                    ++end;
                }
                if (end < part.size() && part[end] == '}' && end > i + 1) {
                    fail(line, "placeholder " + std::string(part.substr(i, end - i + 1)) +
                                   " outside a field's data: values go in ^FD data only");
                }
            }
            if (part[i] == '\n') {
                ++line;
            }
        }
        out += part;
    }

    void data(std::string_view part, bool hexOn, char indicator, bool code128)
    {
        const int at = line;
        line += static_cast<int>(std::count(part.begin(), part.end(), '\n'));
        if (part.find_first_of("{}") == std::string_view::npos) {
            out += part;
            return;
        }
        std::vector<parts::Piece> pieces;
        std::string why;
        if (!parts::splitData(part, pieces, why)) {
            fail(at, why);
            out += part;
            return;
        }
        const bool placeholders =
            std::any_of(pieces.begin(), pieces.end(), [](const parts::Piece &p) { return p.value >= 0; });
        if (placeholders && !hexOn) {
            fail(at, "a placeholder in a field without ^FH before its ^FD: a value goes in hex-escaped, or "
                     "its '^' and '~' would be read as commands");
        }
        for (const parts::Piece &piece : pieces) {
            if (piece.value < 0) {
                // The template's own text (its own hex escapes and codes
                // included), a {{ or }} made one brace.
                out += piece.text;
            } else if (values != nullptr) {
                out += escaped(parts::valueOf(*values, piece.value), indicator, code128);
            }
        }
    }

    void run()
    {
        bool hexOn = false;
        char indicator = kIndicator;
        bool code128 = false;
        size_t i = 0;
        // Up to the first command: nothing but what precedes a label.
        size_t next = text.find_first_of("^~");
        plain(text.substr(0, std::min(next, text.size())));
        i = next;
        while (i < text.size()) {
            const char prefix = text[i];
            std::string name;
            for (size_t k = 1; k <= 2 && i + k < text.size(); ++k) {
                name += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + k])));
            }
            const size_t paramsAt = std::min(i + 1 + name.size(), text.size());
            size_t end = text.find_first_of("^~", paramsAt);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const std::string_view params = text.substr(paramsAt, end - paramsAt);
            const int at = line;
            if (name == "CC" || name == "CT" || name == "CD") {
                // What follows can no longer be read as the printer reads it.
                fail(at, std::string(1, prefix) + name +
                             " changes ZPL's prefix or delimiter characters: values could no longer be "
                             "escaped; refused");
                return;
            }
            if (prefix == '^' && name == "XA") {
                ++labels;
                if (inLabel || labels > 1) {
                    fail(at, "a second ^XA: a template holds one label");
                }
                inLabel = true;
                hexOn = false;
                code128 = false;
            } else if (prefix == '^' && name == "XZ") {
                ++ends;
                if (!inLabel) {
                    fail(at, "^XZ without its ^XA");
                }
                inLabel = false;
                endAt = out.size();
            } else if (prefix == '^' && name == "FS") {
                hexOn = false;
                code128 = false;
                indicator = kIndicator;
            } else if (prefix == '^' && name == "FH") {
                hexOn = true;
                indicator = kIndicator;
                if (!params.empty() && params.front() > 0x20 && params.front() < 0x7F) {
                    indicator = params.front();
                }
            } else if (prefix == '^' && name == "BC") {
                code128 = true;
            }
            const bool isData = prefix == '^' && (name == "FD" || name == "FV");
            const bool skipped = values != nullptr && copies > 1 && prefix == '^' && name == "PQ";
            if (skipped) {
                // Replaced by the copies asked for, before the ^XZ.
                line += static_cast<int>(std::count(params.begin(), params.end(), '\n'));
            } else {
                out += text.substr(i, paramsAt - i);
                if (isData) {
                    data(params, hexOn, indicator, code128);
                } else if (prefix == '^' && name == "FX") {
                    line += static_cast<int>(std::count(params.begin(), params.end(), '\n'));
                    out += params; // a comment: braces are its own
                } else {
                    plain(params);
                }
            }
            if (prefix == '^' && name == "XZ" && values != nullptr && copies > 1) {
                // Before this ^XZ: the copies.
                out.insert(endAt, "^PQ" + std::to_string(copies));
            }
            i = end;
        }
        if (errors != nullptr) {
            if (labels == 0 && ends == 0) {
                fail(line, "no ^XA: a template is one ZPL label, ^XA ... ^XZ");
            } else if (inLabel) {
                fail(line, "no ^XZ after the label's ^XA: a template is one ZPL label, ^XA ... ^XZ");
            }
        }
    }
};

} // namespace

bool parseZplTemplate(std::string_view text, const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    std::vector<std::string> found;
    TemplateWalk walk(text, path);
    walk.errors = &found;
    walk.run();
    if (!found.empty()) {
        errors.insert(errors.end(), found.begin(), found.end());
        return false;
    }
    layout.zplTemplate = std::string(text);
    layout.zplTemplatePath = path;
    return true;
}

bool toZpl(const Layout &layout, const Values &values, int copies, std::string &zpl, std::string &error)
{
    if (copies < 1 || copies > kMaxCopies) {
        error = "copies " + std::to_string(copies) + " is out of range: 1 to " + std::to_string(kMaxCopies);
        return false;
    }
    const Values clean = parts::cleaned(values);
    if (!layout.zplTemplate.empty()) {
        TemplateWalk walk(layout.zplTemplate, layout.zplTemplatePath);
        walk.values = &clean;
        walk.copies = copies;
        walk.run();
        zpl = std::move(walk.out);
        return true;
    }
    if (layout.fields.empty()) {
        error = "the layout has no fields";
        return false;
    }
    return fromFields(layout, clean, copies, zpl, error);
}

std::string toZpl(const Layout &layout, const Values &values, int copies)
{
    std::string zpl, error;
    if (!toZpl(layout, values, copies, zpl, error)) {
        return "";
    }
    return zpl;
}

} // namespace station::label
