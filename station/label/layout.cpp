// Reading a label layout (TOML, through toml++) and a line's ZPL template.
//
// A layout is the line's file, sizes and places in millimetres:
//
//   width_mm = 50          # the label stock: 5 to 300 mm each way
//   height_mm = 30
//   dpmm = 8               # the ZPL printer's dots a mm: 6, 8 (203 dpi), 12 (300 dpi) or 24
//
//   [[field]]              # one table a thing printed, at least one
//   type = "text"          # text | code128 | qr | datamatrix
//   x_mm = 2               # its top-left corner, from the label's
//   y_mm = 2
//   height_mm = 3          # text: the letters; code128: the bars (its line of text goes below);
//                          # qr, datamatrix: the symbol's side
//   data = "SN {serial}"   # with placeholders: {serial} {mac} {model} {sysversion} {date}
//                          # {station}; {{ and }} for a brace
//   module_mm = 0.25       # code128 only: the narrow bar (0.1 to 1 mm, rounded to dots)
//
// The file is ASCII: a letter beyond it goes in a string as \u00E9. Every
// key of a field is required but module_mm. Reading refuses the whole file
// at its first look, naming every error with its line: a parse error, an
// unknown key, a value of the wrong type, an unknown field type or
// placeholder, a size out of range, a field off the label, no field. Each
// barcode field is also encoded with sample values (an 11-character serial,
// a MAC: sampleValues()) and must fit on the label with them: a layout that
// loads prints every unit the line makes. What a barcode cannot hold at
// print time (a Code 128 of non-ASCII text, a serial longer than the
// label's width allows) is an error returned by the rendering.
//
// A barcode's place is its own corner, as ZPL's ^FO is: its quiet zone (ten
// modules beside a Code 128, a few around a QR or DataMatrix) is the
// layout's to leave clear, the label's white edge counting.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "input/fileErrors.h"
#include "input/toml.h"
#include "label/label.h"
#include "label/parts.h"
#include "text/text.h"

namespace station::label {

namespace {

constexpr double kMinLabelMm = 5;
constexpr double kMaxLabelMm = 300;
constexpr std::array<int, 4> kDpmm{6, 8, 12, 24};
constexpr size_t kMaxFields = 64;
constexpr size_t kMaxData = 1000;
constexpr double kMinTextMm = 1;
constexpr double kMinBarcodeMm = 3;
constexpr double kMinModuleMm = 0.1;
constexpr double kMaxModuleMm = 1;

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The first byte beyond ASCII and its line, if any. toml++ 3.3 asks of some
// non-ASCII characters whether they are whitespace and its answer for many
// of them is undefined (see profile.cpp): a layout is read as ASCII, and a
// letter beyond it is written as \uXXXX in a string.
bool refuseNonAscii(std::string_view text, FileErrors &errors)
{
    int line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
        }
        if (c < 0x80) {
            continue;
        }
        const std::string rest(text.substr(i, 4));
        size_t at = 0;
        const uint32_t cp = nextChar(rest, at);
        char why[160];
        if (cp >= 0x80 && at > 1) {
            std::snprintf(why, sizeof why,
                          "character U+%04X: a layout is ASCII; write it in a string as \\u%04X (or \\U%08X)",
                          static_cast<unsigned>(cp), static_cast<unsigned>(cp), static_cast<unsigned>(cp));
        } else {
            std::snprintf(why, sizeof why, "byte 0x%02X is not UTF-8 text; a layout is ASCII", c);
        }
        errors.add(line, why);
        return true;
    }
    return false;
}

std::optional<double> numberOf(const toml::node &node)
{
    if (!node.is_number()) {
        return std::nullopt;
    }
    const auto value = node.value<double>();
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<FieldKind> kindOf(std::string_view name)
{
    if (name == "text") {
        return FieldKind::kText;
    }
    if (name == "code128") {
        return FieldKind::kCode128;
    }
    if (name == "qr") {
        return FieldKind::kQr;
    }
    if (name == "datamatrix") {
        return FieldKind::kDataMatrix;
    }
    return std::nullopt;
}

// One [[field]] table; false when it had an error (said).
bool readField(const toml::table &table, const Layout &layout, Field &field, FileErrors &errors)
{
    static constexpr std::array<std::string_view, 6> kKeys{"type", "x_mm", "y_mm", "height_mm", "data", "module_mm"};
    const int before = errors.count();
    field.line = static_cast<int>(table.source().begin.line);
    bool haveKind = false, haveX = false, haveY = false, haveHeight = false, haveData = false;
    const toml::node *moduleNode = nullptr;
    for (const auto &[key, node] : table) {
        const std::string_view k = key.str();
        if (k == "type") {
            haveKind = true; // said below when it is wrong, not said missing
            const auto name = node.value<std::string>();
            const auto kind = name ? kindOf(*name) : std::nullopt;
            if (!kind) {
                errors.add(node.source(), "unknown field type" + (name ? " '" + *name + "'" : std::string()) +
                                              "; allowed: text, code128, qr, datamatrix");
                continue;
            }
            field.kind = *kind;
        } else if (k == "x_mm" || k == "y_mm" || k == "height_mm" || k == "module_mm") {
            // Seen: a wrong value is said as such, not as a missing key.
            if (k != "module_mm") {
                (k == "x_mm" ? haveX : k == "y_mm" ? haveY : haveHeight) = true;
            }
            const auto value = numberOf(node);
            if (!value) {
                errors.add(node.source(), std::string(k) + " wants a number of millimetres");
                continue;
            }
            if (k == "x_mm") {
                field.xMm = *value;
            } else if (k == "y_mm") {
                field.yMm = *value;
            } else if (k == "height_mm") {
                field.heightMm = *value;
            } else {
                field.moduleMm = *value;
                moduleNode = &node;
            }
        } else if (k == "data") {
            haveData = true;
            const auto data = node.value<std::string>();
            if (!data || !node.is_string()) {
                errors.add(node.source(), "data wants a string, such as \"SN {serial}\"");
                continue;
            }
            if (data->size() > kMaxData) {
                errors.add(node.source(), "data is longer than " + std::to_string(kMaxData) + " bytes");
                continue;
            }
            std::vector<parts::Piece> pieces;
            std::string why;
            if (!parts::splitData(*data, pieces, why)) {
                errors.add(node.source(), why);
                continue;
            }
            field.data = *data;
        } else {
            errors.add(key.source(), "unknown key '" + std::string(k) + "' in [[field]]; allowed: " + joined(kKeys));
        }
    }
    const auto missing = [&](bool have, std::string_view key) {
        if (!have) {
            errors.add(field.line, "[[field]] has no " + std::string(key));
        }
    };
    missing(haveKind, "type");
    missing(haveX, "x_mm");
    missing(haveY, "y_mm");
    missing(haveHeight, "height_mm");
    missing(haveData, "data");
    if (errors.count() != before) {
        return false;
    }
    const auto where = table.source();
    if (moduleNode != nullptr) {
        if (field.kind != FieldKind::kCode128) {
            errors.add(moduleNode->source(), "module_mm is for a code128 field only");
        } else if (field.moduleMm < kMinModuleMm || field.moduleMm > kMaxModuleMm ||
                   std::lround(field.moduleMm * layout.dpmm) < 1) {
            errors.add(moduleNode->source(), "module_mm " + number(field.moduleMm) +
                                                 " is out of range: " + number(kMinModuleMm) + " to " +
                                                 number(kMaxModuleMm) + " mm, and at least one dot");
        }
    }
    const double minHeight = field.kind == FieldKind::kText ? kMinTextMm : kMinBarcodeMm;
    if (field.heightMm < minHeight || field.heightMm > layout.heightMm) {
        errors.add(where, "height_mm " + number(field.heightMm) + " is out of range for a " +
                              std::string(parts::kindName(field.kind)) + " field: " + number(minHeight) +
                              " mm to the label's height (" + number(layout.heightMm) + " mm)");
    } else if (field.xMm < 0 || field.yMm < 0 || field.xMm >= layout.widthMm ||
               field.yMm + field.heightMm > layout.heightMm ||
               ((field.kind == FieldKind::kQr || field.kind == FieldKind::kDataMatrix) &&
                field.xMm + field.heightMm > layout.widthMm)) {
        errors.add(where, "the field at x " + number(field.xMm) + " mm, y " + number(field.yMm) + " mm, " +
                              number(field.heightMm) + " mm high, is outside the " + number(layout.widthMm) + " x " +
                              number(layout.heightMm) + " mm label");
    }
    if (errors.count() != before) {
        return false;
    }
    if (field.kind != FieldKind::kText) {
        parts::Barcode barcode;
        std::string why;
        if (!parts::encodeBarcode(layout, field, parts::substitute(field.data, sampleValues()), barcode, why)) {
            errors.add(where, "with sample values (serial " + sampleValues().serial + ", MAC " + sampleValues().mac +
                                  ") this " + why);
            return false;
        }
    }
    return true;
}

} // namespace

bool parseLayout(std::string_view text, const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    Layout read;
    read.path = path;
    {
        FileErrors errs(path, errors, true);
        if (refuseNonAscii(text, errs)) {
            return false;
        }
        toml::parse_result parsed = toml::parse(text, path);
        if (!parsed) {
            const toml::parse_error &error = parsed.error();
            errs.add(error.source(), std::string(error.description()));
            return false;
        }
        const toml::table &top = parsed.table();
        static constexpr std::array<std::string_view, 4> kTop{"width_mm", "height_mm", "dpmm", "field"};
        bool sizeKnown = true;
        bool haveWidth = false, haveHeight = false;
        const toml::array *fields = nullptr;
        int fieldsLine = 1;
        for (const auto &[key, node] : top) {
            const std::string_view k = key.str();
            if (k == "width_mm" || k == "height_mm") {
                const auto value = numberOf(node);
                if (!value || *value < kMinLabelMm || *value > kMaxLabelMm) {
                    errs.add(node.source(), std::string(k) + " wants a number of millimetres from " +
                                                number(kMinLabelMm) + " to " + number(kMaxLabelMm));
                    sizeKnown = false;
                    continue;
                }
                (k == "width_mm" ? read.widthMm : read.heightMm) = *value;
                (k == "width_mm" ? haveWidth : haveHeight) = true;
            } else if (k == "dpmm") {
                const auto value = node.value<int64_t>();
                if (!node.is_integer() || !value || std::find(kDpmm.begin(), kDpmm.end(), *value) == kDpmm.end()) {
                    errs.add(node.source(), "dpmm wants the ZPL printer's dots a mm: 6, 8 (203 dpi), 12 (300 dpi) "
                                            "or 24 (600 dpi)");
                    sizeKnown = false;
                    continue;
                }
                read.dpmm = static_cast<int>(*value);
            } else if (k == "field") {
                fieldsLine = static_cast<int>(node.source().begin.line);
                fields = node.as_array();
                if (fields == nullptr || !fields->is_array_of_tables()) {
                    errs.add(node.source(), "field wants tables: [[field]]");
                    fields = nullptr;
                    sizeKnown = false;
                }
            } else {
                errs.add(key.source(), "unknown key '" + std::string(k) + "'; allowed: " + joined(kTop));
            }
        }
        if (!haveWidth || !haveHeight) {
            if (sizeKnown) {
                errs.add(1, std::string("the label's ") + (!haveWidth ? "width_mm" : "height_mm") + " is missing");
            }
            sizeKnown = false;
        }
        if (fields == nullptr || fields->empty()) {
            if (sizeKnown) {
                errs.add(fieldsLine, "no [[field]]: a label shows at least one");
            }
        } else if (fields->size() > kMaxFields) {
            errs.add(fieldsLine, "more than " + std::to_string(kMaxFields) + " fields");
        } else if (sizeKnown) {
            // The fields are checked against the label's size: only once it is known.
            for (const toml::node &node : *fields) {
                Field field;
                if (readField(*node.as_table(), read, field, errs)) {
                    read.fields.push_back(std::move(field));
                }
            }
        }
        if (errs.count() != 0) {
            return false;
        }
    }
    std::sort(read.fields.begin(), read.fields.end(), [](const Field &a, const Field &b) { return a.line < b.line; });
    read.zplTemplate = std::move(layout.zplTemplate);
    read.zplTemplatePath = std::move(layout.zplTemplatePath);
    layout = std::move(read);
    return true;
}

namespace {

bool readFile(const std::string &path, std::string &text)
{
    std::error_code ec;
    std::ifstream in;
    if (std::filesystem::is_regular_file(path, ec)) {
        in.open(path, std::ios::binary);
    }
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf())) {
        return false;
    }
    text = std::move(bytes).str();
    return true;
}

} // namespace

bool loadLayout(const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    std::string text;
    if (!readFile(path, text)) {
        errors.push_back(path + ": cannot be read");
        return false;
    }
    return parseLayout(text, path, layout, errors);
}

bool loadZplTemplate(const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    std::string text;
    if (!readFile(path, text)) {
        errors.push_back(path + ": cannot be read");
        return false;
    }
    return parseZplTemplate(text, path, layout, errors);
}

std::string checkValues(const Layout &layout, const Values &values)
{
    if (layout.fields.empty()) {
        return layout.zplTemplate.empty() ? "the layout has no fields" : "";
    }
    const Values clean = parts::cleaned(values);
    for (const Field &field : layout.fields) {
        if (field.kind == FieldKind::kText) {
            continue;
        }
        parts::Barcode barcode;
        std::string error;
        if (!parts::encodeBarcode(layout, field, parts::substitute(field.data, clean), barcode, error)) {
            return error;
        }
    }
    return "";
}

} // namespace station::label
