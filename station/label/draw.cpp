// The label drawn with cairo: one drawing for the PDF (a CUPS queue) and
// the SVG (the page's preview), the page the label's own size in points.
// Text is drawn with cairo's text API in DejaVu Sans (fontconfig finds it on
// a minimal Debian; another sans face stands in if not), embedded in the
// PDF as real text a reader can search; barcodes are libzint's vectors, the
// bars and modules as filled rectangles. The SVG surface writes text as
// glyph outlines, so no value ever appears in the SVG as text: there is no
// place where one could break its XML.
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <cmath>
#include <memory>

#include "label/label.h"
#include "label/parts.h"
#include "text/text.h"

// Under AddressSanitizer: fontconfig's configuration and the pattern cairo
// keeps for its face are allocated once a process, on the first label, and
// held where the leak checker cannot see them (652 bytes, the same after one
// label or thousands). Said once here, for every program that draws labels
// (the station, its tests, the fuzzers), so that a real leak still fails.
#if defined(__SANITIZE_ADDRESS__)
#define GW_LABEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_LABEL_ASAN 1
#endif
#endif
#ifdef GW_LABEL_ASAN
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace station::label {

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr const char *kFace = "DejaVu Sans";

struct SurfaceDeleter {
    void operator()(cairo_surface_t *surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
    void operator()(cairo_t *cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

cairo_status_t appendTo(void *closure, const unsigned char *data, unsigned int length)
{
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Text as cairo draws it: valid UTF-8 already; a control character (a tab,
// a line feed, C1) has no glyph and becomes U+FFFD, seen on the label.
std::string drawable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t from = i;
        const uint32_t cp = nextChar(text, i);
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, from, i - from);
        }
    }
    return out;
}

void setFace(cairo_t *cr) { cairo_select_font_face(cr, kFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL); }

// Text whose letters, ascenders to descenders, are `heightMm` high, its top
// at y, as ZPL's ^A0 places a field of that height.
void drawText(cairo_t *cr, const Field &field, const std::string &text)
{
    setFace(cr);
    cairo_set_font_size(cr, 1);
    cairo_font_extents_t extents{};
    cairo_font_extents(cr, &extents);
    const double unit = extents.ascent + extents.descent;
    const double size = unit > 0 ? field.heightMm / unit : field.heightMm;
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, field.xMm, field.yMm + extents.ascent * size);
    cairo_show_text(cr, drawable(text).c_str());
    cairo_new_path(cr);
}

void drawBarcode(cairo_t *cr, const Field &field, const parts::Barcode &barcode)
{
    const zint_vector *vector = barcode.symbol->vector;
    cairo_save(cr);
    cairo_translate(cr, field.xMm, field.yMm);
    cairo_scale(cr, barcode.unitMm, barcode.unitMm);
    const auto colour = [cr](bool background) {
        const double v = background ? 1 : 0;
        cairo_set_source_rgb(cr, v, v, v);
    };
    for (const zint_vector_rect *r = vector->rectangles; r != nullptr; r = r->next) {
        colour(r->colour == 8); // 8: white; -1, the foreground, and the other colours: black
        cairo_rectangle(cr, r->x, r->y, r->width, r->height);
        cairo_fill(cr);
    }
    for (const zint_vector_hexagon *h = vector->hexagons; h != nullptr; h = h->next) {
        colour(false);
        const double radius = h->diameter / 2;
        const double turn = (h->rotation == 90 || h->rotation == 270) ? M_PI / 6 : 0;
        for (int k = 0; k < 6; ++k) {
            const double angle = turn + M_PI / 3 * k;
            cairo_line_to(cr, h->x + radius * std::sin(angle), h->y + radius * std::cos(angle));
        }
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    for (const zint_vector_circle *c = vector->circles; c != nullptr; c = c->next) {
        colour(c->colour != 0);
        cairo_new_sub_path(cr);
        cairo_arc(cr, c->x, c->y, c->diameter / 2, 0, 2 * M_PI);
        if (c->width > 0) {
            cairo_set_line_width(cr, c->width);
            cairo_stroke(cr);
        } else {
            cairo_fill(cr);
        }
    }
    colour(false);
    setFace(cr);
    for (const zint_vector_string *s = vector->strings; s != nullptr; s = s->next) {
        const std::string text = drawable(cleanUtf8(
            std::string_view(reinterpret_cast<const char *>(s->text), static_cast<size_t>(std::max(0, s->length)))));
        cairo_set_font_size(cr, s->fsize);
        cairo_text_extents_t extents{};
        cairo_text_extents(cr, text.c_str(), &extents);
        double x = s->x; // halign 1: from the left
        if (s->halign == 0) {
            x -= extents.x_advance / 2;
        } else if (s->halign == 2) {
            x -= extents.x_advance;
        }
        cairo_move_to(cr, x, s->y); // zint gives the baseline
        cairo_show_text(cr, text.c_str());
        cairo_new_path(cr);
    }
    cairo_restore(cr);
}

// Where a barcode could not be drawn in a preview: a crossed-out box in
// its place, as wide as the label lets it be.
void drawRefused(cairo_t *cr, const Layout &layout, const Field &field)
{
    const bool square = field.kind != FieldKind::kCode128;
    const double w = square ? field.heightMm : layout.widthMm - field.xMm;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0.8, 0, 0);
    cairo_set_line_width(cr, 0.3);
    cairo_rectangle(cr, field.xMm, field.yMm, w, field.heightMm);
    cairo_move_to(cr, field.xMm, field.yMm);
    cairo_line_to(cr, field.xMm + w, field.yMm + field.heightMm);
    cairo_move_to(cr, field.xMm + w, field.yMm);
    cairo_line_to(cr, field.xMm, field.yMm + field.heightMm);
    cairo_stroke(cr);
    cairo_restore(cr);
}

enum class Kind { kPdf, kSvg };

// The label on a new surface of its size; false with why. A PDF is refused
// when a barcode cannot hold its value; an SVG shows the box crossed out.
bool render(Kind kind, const Layout &layout, const Values &values, std::string &out, std::string &error)
{
    const bool hasFields = !layout.fields.empty();
    const double widthMm = layout.widthMm > 0 ? layout.widthMm : 50;
    const double heightMm = layout.heightMm > 0 ? layout.heightMm : 30;
    if (kind == Kind::kPdf && !hasFields) {
        error = "the layout has no fields (a ZPL template alone): no PDF of it";
        return false;
    }
    const Values clean = parts::cleaned(values);
    std::string bytes;
    const double w = widthMm * kPointsPerMm, h = heightMm * kPointsPerMm;
    Surface surface(kind == Kind::kPdf ? cairo_pdf_surface_create_for_stream(appendTo, &bytes, w, h)
                                       : cairo_svg_surface_create_for_stream(appendTo, &bytes, w, h));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cairo: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
        return false;
    }
    Context cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), kPointsPerMm, kPointsPerMm);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    if (!hasFields) {
        // A label printed from the line's ZPL template only.
        cairo_set_source_rgb(cr.get(), 0.4, 0.4, 0.4);
        drawText(cr.get(), Field{FieldKind::kText, 2, 2, 3, 0.25, "", 0}, "ZPL template");
    }
    for (const Field &field : layout.fields) {
        const std::string data = parts::substitute(field.data, clean);
        if (field.kind == FieldKind::kText) {
            drawText(cr.get(), field, data);
            continue;
        }
        parts::Barcode barcode;
        std::string why;
        if (parts::encodeBarcode(layout, field, data, barcode, why)) {
            drawBarcode(cr.get(), field, barcode);
        } else if (kind == Kind::kPdf) {
            error = why;
            return false;
        } else {
            drawRefused(cr.get(), layout, field);
        }
    }
    const cairo_status_t drawn = cairo_status(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    const cairo_status_t finished = cairo_surface_status(surface.get());
    if (drawn != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS) {
        error = std::string("cairo: ") + cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : finished);
        return false;
    }
    out = std::move(bytes);
    return true;
}

} // namespace

std::string toSvg(const Layout &layout, const Values &values)
{
    std::string svg, error;
    if (!render(Kind::kSvg, layout, values, svg, error)) {
        // Only cairo itself failing (out of memory): an empty drawing.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1pt\" height=\"1pt\"/>\n";
    }
    return svg;
}

bool toPdf(const Layout &layout, const Values &values, std::string &pdf, std::string &error)
{
    return render(Kind::kPdf, layout, values, pdf, error);
}

} // namespace station::label
