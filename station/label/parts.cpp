// The label's shared parts: placeholders, clean values, barcodes by libzint.
#include "label/parts.h"

#include <cmath>
#include <cstdio>

#include "text/text.h"

namespace station::label {

// Values in the order of Values' members and of kPlaceholders: serial, mac, model, sysversion,
// date, station.
Values sampleValues()
{
    // An 11-character serial and a MAC: the longest the line's labels hold
    // today. A layout whose barcodes cannot take these is refused at load.
    return Values{"GW123456789", "02:47:57:12:34:56", "GWM0202", "2.3.7", "2026-12-17", "station-01"};
}

namespace parts {

namespace {

// ASCII letters, digits and '_' only, so the result never depends on the locale. A name such as
// {serial-no} stops at '-', finds no '}' there, and is refused as a lone brace.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name, for a message: printable ASCII as it is, anything else as \xHH,
// and cut short; data from a file never reaches a terminal raw.
std::string shown(std::string_view text)
{
    std::string out;
    // Only the first 40 bytes are looked at, so a long name gives a short message. A byte outside
    // 0x20..0x7E takes four characters in the output.
    for (size_t i = 0; i < text.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > 40) {
        out += "...";
    }
    return out;
}

} // namespace

std::string placeholderList()
{
    std::string all;
    for (std::string_view name : kPlaceholders) {
        // The separator goes only between names, so there is no trailing ", ".
        if (!all.empty()) {
            all += ", ";
        }
        all += '{';
        all += name;
        all += '}';
    }
    return all;
}

bool splitData(std::string_view data, std::vector<Piece> &pieces, std::string &error)
{
    // Pieces are cleared first, so on failure the caller is left with pieces only up to the fault,
    // never with those of an earlier call.
    pieces.clear();
    Piece literal;
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        // A '}' is only ever a literal when doubled. A placeholder's own closing brace never
        // reaches this test, because i jumps to it below and the loop's ++i steps past it.
        if (c == '}') {
            if (i + 1 < data.size() && data[i + 1] == '}') {
                literal.text += '}';
                ++i;
                continue;
            }
            error = "a lone '}': write }} for a brace";
            return false;
        }
        if (c != '{') {
            literal.text += c;
            continue;
        }
        if (i + 1 < data.size() && data[i + 1] == '{') {
            literal.text += '{';
            ++i;
            continue;
        }
        // Scans the name from the byte after '{'. Tracing "SN {serial}}}" gives the literal "SN ",
        // then placeholder 0, then the literal "}".
        size_t end = i + 1;
        while (end < data.size() && isNameChar(data[end])) {
            ++end;
        }
        // Refuses a '{' whose name runs to the end, stops at a byte that is not '}', or is empty,
        // as in "{}".
        if (end >= data.size() || data[end] != '}' || end == i + 1) {
            error = "a lone '{': a placeholder is {name} (" + placeholderList() + "); write {{ for a brace";
            return false;
        }
        const std::string_view name = data.substr(i + 1, end - i - 1);
        int index = -1;
        // The loop finds the index in kPlaceholders. That index is what valueOf takes, so both
        // must keep the order of Values' members.
        for (size_t k = 0; k < std::size(kPlaceholders); ++k) {
            if (kPlaceholders[k] == name) {
                index = static_cast<int>(k);
            }
        }
        if (index < 0) {
            error = "unknown placeholder {" + shown(name) + "}; known: " + placeholderList();
            return false;
        }
        // A literal is pushed only if it holds text, so two placeholders side by side give no
        // empty piece between them.
        if (!literal.text.empty()) {
            pieces.push_back(std::move(literal));
            literal = Piece{};
        }
        pieces.push_back(Piece{"", index});
        i = end;
    }
    if (!literal.text.empty()) {
        pieces.push_back(std::move(literal));
    }
    return true;
}

const std::string &valueOf(const Values &values, int index)
{
    // Each index maps to the member at that place in kPlaceholders. Any other index, including a
    // negative one, gives the station.
    switch (index) {
    case 0:
        return values.serial;
    case 1:
        return values.mac;
    case 2:
        return values.model;
    case 3:
        return values.sysversion;
    case 4:
        return values.date;
    default:
        return values.station;
    }
}

Values cleaned(const Values &values)
{
    return Values{cleanUtf8(values.serial),     cleanUtf8(values.mac),  cleanUtf8(values.model),
                  cleanUtf8(values.sysversion), cleanUtf8(values.date), cleanUtf8(values.station)};
}

// Splits the data again on each call, so the result needs no state from the layout's load.
std::string substitute(std::string_view data, const Values &values)
{
    std::vector<Piece> pieces;
    std::string error;
    if (!splitData(data, pieces, error)) {
        return std::string(data); // not from a layout that was read; shown as it is
    }
    std::string out;
    for (const Piece &piece : pieces) {
        // A value of -1 marks a literal piece. A value from 0 up is an index for valueOf.
        out += piece.value < 0 ? piece.text : valueOf(values, piece.value);
    }
    return out;
}

std::string_view kindName(FieldKind kind)
{
    switch (kind) {
    case FieldKind::kText:
        return "text";
    case FieldKind::kCode128:
        return "Code 128";
    case FieldKind::kQr:
        return "QR";
    case FieldKind::kDataMatrix:
        return "DataMatrix";
    }
    // Reached only for a FieldKind outside the four enumerators, for example one cast from a bad
    // integer.
    return "?";
}

std::string fieldName(const Field &field)
{
    return "field at line " + std::to_string(field.line) + " (" + std::string(kindName(field.kind)) + ")";
}

namespace {

// One decimal, so 10.46 shows as "10.5 mm".
std::string mm(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f mm", value);
    return text;
}

} // namespace

bool encodeBarcode(const Layout &layout, const Field &field, const std::string &data, Barcode &barcode,
                   std::string &error)
{
    const std::string name = fieldName(field);
    if (field.kind == FieldKind::kText) {
        error = name + ": not a barcode";
        return false;
    }
    if (data.empty()) {
        error = name + ": nothing to encode (its data came out empty)";
        return false;
    }
    // A layout without a positive resolution is worked at 8 dots/mm.
    const int dpmm = layout.dpmm > 0 ? layout.dpmm : 8;
    // The deleter frees the symbol on every early return. Only a success moves it into the
    // barcode.
    ZintSymbol symbol(ZBarcode_Create());
    if (!symbol) {
        error = name + ": out of memory";
        return false;
    }
    symbol->input_mode = DATA_MODE; // the bytes as they are, as the ZPL printer gets them
    symbol->whitespace_width = 0;
    symbol->whitespace_height = 0;
    symbol->border_width = 0;
    // The field's place is the symbol's own corner, as ^FO is on the
    // printer: the layout leaves the quiet zone around it (see layout.cpp).
    symbol->output_options = BARCODE_NO_QUIET_ZONES;
    symbol->scale = 1;
    switch (field.kind) {
    case FieldKind::kCode128:
        // Printable ASCII in subset B, as ^BC prints it without invocation
        // codes of its own: the same bars on the printer and in the PDF.
        for (size_t i = 0; i < data.size(); ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c < 0x20 || c > 0x7E) {
                char why[96];
                std::snprintf(why, sizeof why,
                              "byte 0x%02X at %zu cannot be printed in Code 128 (printable ASCII only)", c, i + 1);
                error = name + ": " + why;
                return false;
            }
        }
        symbol->symbology = BARCODE_CODE128B;
        // The module is rounded to whole printer dots and is at least one. For example, 0.3 mm at
        // 8 dots/mm is 2.4, which gives 2 dots.
        barcode.moduleDots = std::max(1, static_cast<int>(std::lround(field.moduleMm * dpmm)));
        // zint takes the bar height in modules. A 10 mm field at 8 dots/mm with 2-dot modules is
        // 80 / 2 = 40 modules.
        symbol->height = static_cast<float>(field.heightMm * dpmm / barcode.moduleDots);
        symbol->show_hrt = 1;
        break;
    case FieldKind::kQr:
        symbol->symbology = BARCODE_QRCODE;
        symbol->option_1 = 3; // error correction Q, as "QA," asks of the printer
        break;
    case FieldKind::kDataMatrix:
        symbol->symbology = BARCODE_DATAMATRIX;
        symbol->option_3 = DM_SQUARE;
        break;
    case FieldKind::kText:
        break;
    }
    const int status = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(data.data()),
                                       static_cast<int>(data.size()));
    // zint's warnings lie below ZINT_ERROR, so a warning still encodes. Only errors refuse the
    // field.
    if (status >= ZINT_ERROR) {
        error = name + ": " + std::to_string(data.size()) + " bytes cannot be encoded: " + symbol->errtxt;
        return false;
    }
    // The vector holds the drawn size, including Code 128's text below the bars, which the sizes
    // below are taken from.
    if (ZBarcode_Buffer_Vector(symbol.get(), 0) >= ZINT_ERROR || symbol->vector == nullptr ||
        symbol->vector->width <= 0 || symbol->width <= 0) {
        error = name + ": cannot be drawn: " + symbol->errtxt;
        return false;
    }
    barcode.modules = symbol->width;
    if (field.kind != FieldKind::kCode128) {
        // The largest whole number of dots a module that keeps the symbol
        // within its side; ^BQ takes 1 to 10.
        const int sideDots = static_cast<int>(std::lround(field.heightMm * dpmm));
        // Integer division rounds down, so the symbol never overflows its side. A 12 mm side at 8
        // dots/mm is 96 dots, and a 21-module QR then gets 96 / 21 = 4 dots.
        barcode.moduleDots = sideDots / barcode.modules;
        if (barcode.moduleDots < 1) {
            error = name + ": " + std::to_string(data.size()) + " bytes need " + std::to_string(barcode.modules) +
                    " modules a side, more than the " + mm(field.heightMm) + " side holds at " + std::to_string(dpmm) +
                    " dots/mm";
            return false;
        }
        if (field.kind == FieldKind::kQr) {
            barcode.moduleDots = std::min(barcode.moduleDots, 10);
        }
    }
    // With 4 dots at 8 dots/mm a module is 0.5 mm, so a 21-module symbol is 10.5 mm wide.
    barcode.moduleMm = static_cast<double>(barcode.moduleDots) / dpmm;
    barcode.widthMm = barcode.modules * barcode.moduleMm;
    // The vector's own units are scaled to millimetres by the ratio of the symbol's real width to
    // the vector's width. The height, which includes any text below, then uses the same scale.
    barcode.unitMm = barcode.widthMm / symbol->vector->width;
    barcode.heightMm = symbol->vector->height * barcode.unitMm;
    // kSlack absorbs floating-point rounding, so a symbol that ends exactly at the edge is not
    // refused.
    constexpr double kSlack = 1e-6;
    if (field.xMm + barcode.widthMm > layout.widthMm + kSlack) {
        error = name + ": " + std::to_string(data.size()) + " bytes make it " + mm(barcode.widthMm) +
                " wide, past the label's right edge (" + mm(layout.widthMm) + " from x " + mm(field.xMm) + ")";
        return false;
    }
    if (field.yMm + barcode.heightMm > layout.heightMm + kSlack) {
        error = name + ": it is " + mm(barcode.heightMm) + " high with its text, past the label's bottom edge (" +
                mm(layout.heightMm) + " from y " + mm(field.yMm) + ")";
        return false;
    }
    // On failure, the barcode's numbers may already be overwritten, but its symbol stays as it
    // was.
    barcode.symbol = std::move(symbol);
    return true;
}

} // namespace parts

} // namespace station::label
