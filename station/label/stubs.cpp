// Throwaway stand-ins for the label library, which is written on another
// branch: they let gwtest and the tests link meanwhile. Not to be merged.
#include "label/label.h"

namespace station::label {

bool loadLayout(const std::string &path, Layout &, std::vector<std::string> &errors)
{
    errors.push_back(path + ": labels are not built in this tree");
    return false;
}

bool loadZplTemplate(const std::string &path, Layout &, std::vector<std::string> &errors)
{
    errors.push_back(path + ": labels are not built in this tree");
    return false;
}

std::string toZpl(const Layout &, const Values &, int) { return {}; }

std::string toSvg(const Layout &, const Values &) { return {}; }

bool toPdf(const Layout &, const Values &, std::string &, std::string &error)
{
    error = "labels are not built in this tree";
    return false;
}

bool parsePrinter(std::string_view, Printer &, std::string &error)
{
    error = "labels are not built in this tree";
    return false;
}

bool sendZpl(const Printer &, std::string_view, int, std::string &error)
{
    error = "labels are not built in this tree";
    return false;
}

bool printPdf(const Printer &, std::string_view, const std::string &, int, std::string &error)
{
    error = "labels are not built in this tree";
    return false;
}

} // namespace station::label
