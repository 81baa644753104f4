// What the label's outputs share inside the room: the placeholders of a
// field's data, the values made safe to handle, and the barcodes as libzint
// encodes them (one geometry for the ZPL, the PDF and the SVG).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zint.h>

#include "label/label.h"

namespace station::label::parts {

// The placeholders, in the order of Values' members.
inline constexpr std::string_view kPlaceholders[] = {"serial", "mac", "model", "sysversion", "date", "station"};

// A piece of a field's data: literal text, or a placeholder (its index in
// kPlaceholders).
struct Piece {
    std::string text;
    int value = -1;
};

// Splits data into pieces: "{name}" a placeholder, "{{" and "}}" a brace.
// False with why: an unknown placeholder ({serail}), a lone brace.
bool splitData(std::string_view data, std::vector<Piece> &pieces, std::string &error);
// The names allowed, for messages: "{serial}, {mac}, ...".
std::string placeholderList();

const std::string &valueOf(const Values &values, int index);
// Every value as valid UTF-8 (a bad byte, and NUL, become U+FFFD): what
// every output starts from.
Values cleaned(const Values &values);
// A field's data with its placeholders replaced (the data was split
// whole when the layout was read).
std::string substitute(std::string_view data, const Values &values);

// "Code 128" and the like, for messages.
std::string_view kindName(FieldKind kind);

struct ZintDeleter {
    void operator()(zint_symbol *symbol) const { ZBarcode_Delete(symbol); }
};
using ZintSymbol = std::unique_ptr<zint_symbol, ZintDeleter>;

// A barcode field encoded with its data, with its place on the label. The
// module is a whole number of the ZPL printer's dots, in every output, so
// the preview and the PDF show the symbol the label printer prints.
struct Barcode {
    ZintSymbol symbol;   // encoded, its vector built (units: 2 a module)
    int moduleDots = 1;  // ^BY, ^BQ's magnification, ^BX's element height
    double moduleMm = 0; // moduleDots / dpmm
    int modules = 0;     // the symbol's width in modules
    double widthMm = 0;  // on the label: the bars (and Code 128's line of text below)
    double heightMm = 0;
    double unitMm = 0; // one unit of the zint vector, in mm
};

// Encodes a barcode field's substituted data; false with why (a value the
// symbol cannot hold, a symbol past the label's edge), naming the field.
bool encodeBarcode(const Layout &layout, const Field &field, const std::string &data, Barcode &barcode,
                   std::string &error);

// "field at line 12 (Code 128)", for messages.
std::string fieldName(const Field &field);

} // namespace station::label::parts
