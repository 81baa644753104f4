// Fuzz target of the label: any text as a layout (TOML) or as a line's ZPL
// template, then the label rendered with any values. A layout or template is
// either read whole with no error or refused with every error named after
// the file and a line. A label that renders is exactly the renderer's ZPL:
// one ^XA first, one ^XZ last, every ^FD after a ^FH, nothing but printable
// ASCII and line ends, whatever bytes the values hold. The ZPL and the PDF
// agree with checkValues on whether the values can be printed; the SVG is
// always a document.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "label/label.h"

namespace {

void checkErrors(const std::vector<std::string> &errors, const char *file)
{
    const std::string prefix = std::string(file) + ":";
    for (const std::string &error : errors) {
        fuzzCheck(error.rfind(prefix, 0) == 0, "every error names the file");
        fuzzCheck(error.size() > prefix.size() && error[prefix.size()] >= '1' && error[prefix.size()] <= '9',
                  "every error names a line");
    }
}

void checkFieldZpl(const std::string &zpl)
{
    fuzzCheck(zpl.rfind("^XA\n", 0) == 0, "the label starts with its ^XA");
    fuzzCheck(zpl.size() >= 8 && zpl.compare(zpl.size() - 4, 4, "^XZ\n") == 0, "the label ends with its ^XZ");
    fuzzCheck(zpl.find("^XA", 1) == std::string::npos, "one ^XA");
    fuzzCheck(zpl.find("^XZ") == zpl.size() - 4, "one ^XZ");
    for (size_t at = zpl.find("^FD"); at != std::string::npos; at = zpl.find("^FD", at + 1)) {
        fuzzCheck(at >= 3 && zpl.compare(at - 3, 3, "^FH") == 0, "every ^FD after a ^FH");
    }
    for (const char c : zpl) {
        fuzzCheck(c == '\n' || (c >= 0x20 && c < 0x7F), "printable ASCII only");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const bool asTemplate = (in.byte() & 1) != 0;
    const int copies = in.byte() % 4;
    station::label::Values values;
    for (std::string *v :
         {&values.serial, &values.mac, &values.model, &values.sysversion, &values.date, &values.station}) {
        *v = in.run(48);
    }
    const std::string text = in.rest();

    namespace label = station::label;
    label::Layout layout;
    std::vector<std::string> errors;
    if (asTemplate) {
        const bool read = label::parseZplTemplate(text, "fuzz.zpl", layout, errors);
        fuzzCheck(read == errors.empty(), "read whole, or refused with its errors");
        checkErrors(errors, "fuzz.zpl");
        if (!read) {
            return 0;
        }
        std::string zpl, error;
        const bool made = label::toZpl(layout, values, copies, zpl, error);
        fuzzCheck(made == (copies >= 1), "a template renders for any values");
        // ZPL's command names are read either case: ^xa starts a label too.
        std::string upper = zpl;
        for (char &c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        fuzzCheck(!made || upper.find("^XA") != std::string::npos, "the template's label");
        label::toSvg(layout, values);
        return 0;
    }
    const bool read = label::parseLayout(text, "fuzz.toml", layout, errors);
    fuzzCheck(read == errors.empty(), "read whole, or refused with its errors");
    checkErrors(errors, "fuzz.toml");
    if (!read) {
        return 0;
    }
    fuzzCheck(!layout.fields.empty(), "a layout shows a field");
    fuzzCheck(label::checkValues(layout, label::sampleValues()).empty(), "a layout read prints the sample values");
    const std::string why = label::checkValues(layout, values);
    std::string zpl, error;
    const bool made = label::toZpl(layout, values, copies, zpl, error);
    fuzzCheck(made == (why.empty() && copies >= 1), "ZPL is refused only for what checkValues says, or copies");
    if (made) {
        checkFieldZpl(zpl);
    }
    std::string pdf;
    const bool drawn = label::toPdf(layout, values, pdf, error);
    fuzzCheck(drawn == why.empty(), "a PDF is refused only for what checkValues says");
    fuzzCheck(!drawn || pdf.rfind("%PDF", 0) == 0, "a PDF");
    fuzzCheck(label::toSvg(layout, values).rfind("<?xml", 0) == 0, "always an SVG");
    return 0;
}
