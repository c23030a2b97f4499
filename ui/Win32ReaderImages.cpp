/*
 * Draws two small card reader pictures with GDI+ and packs them into an image list, the one with a
 * card first. MakeReaderImages keeps GDI+ running while DrawReader paints each picture into a
 * bitmap and turns it into an icon, which the list then copies. The GDI+ objects live inside
 * DrawReader, so they are gone before GDI+ is shut down.
 */
#include "ui/Win32ReaderImages.h"

#include <objidl.h>
// GDI+ needs the COM types of <objidl.h> first.
#include <gdiplus.h>
#include <memory>

namespace qr::ui {

namespace {

using namespace Gdiplus;

// GDI+ is started for the drawing and stopped again.
class TGdiPlus {
public:
    TGdiPlus() {
        GdiplusStartupInput input;
        ok_ = GdiplusStartup(&token_, &input, nullptr) == Ok;
    }
    // Shutdown is paired only with a startup that succeeded.
    ~TGdiPlus() {
        if (ok_)
            GdiplusShutdown(token_);
    }
    // A copy would hold the same token and shut GDI+ down twice.
    TGdiPlus(const TGdiPlus&) = delete;
    TGdiPlus& operator=(const TGdiPlus&) = delete;
    bool Started() const { return ok_; }

private:
    ULONG_PTR token_ = 0;
    bool ok_ = false;
};

// GetHICON hands over an icon that the caller must destroy; this deleter does so when the handle
// goes.
struct TIconDestroyer {
    void operator()(HICON Icon) const { DestroyIcon(Icon); }
};
using TIconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, TIconDestroyer>;

Color Rgb(int r, int g, int b) {
    return Color(255, static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b));
}

// Each arc is a quarter of a circle in a box of twice the radius, clockwise from the left edge.
// GDI+ joins successive arcs with straight lines, and closing the figure adds the left side.
void AddRoundedRect(GraphicsPath& path, const RectF& r, REAL radius) {
    const REAL d = 2 * radius;
    path.AddArc(r.X, r.Y, d, d, 180, 90);
    path.AddArc(r.X + r.Width - d, r.Y, d, d, 270, 90);
    path.AddArc(r.X + r.Width - d, r.Y + r.Height - d, d, d, 0, 90);
    path.AddArc(r.X, r.Y + r.Height - d, d, d, 90, 90);
    path.CloseFigure();
}

void RoundedRect(Graphics& g, const RectF& r, REAL radius, const Pen& pen, const Brush& brush) {
    GraphicsPath path;
    AddRoundedRect(path, r, radius);
    // Filled first, so the outline lies over the edge of the fill.
    g.FillPath(&brush, &path);
    g.DrawPath(&pen, &path);
}

// A desk card reader seen from the front, on a 32 x 32 grid scaled to Size;
// with a token, a card stands in its slot and the lamp is green.
TIconHandle DrawReader(int Size, bool WithCard) {
    Bitmap bitmap(Size, Size, PixelFormat32bppARGB);
    {
        // The inner block ends this Graphics before the bitmap is made into an icon.
        Graphics g(&bitmap);
        g.Clear(Color(0, 0, 0, 0));
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.SetPixelOffsetMode(PixelOffsetModeHalf);
        // At Size 48 the scale is 1.5, so the body's left edge at 3.5 falls on pixel 5.25.
        g.ScaleTransform(static_cast<REAL>(Size) / 32, static_cast<REAL>(Size) / 32);

        const RectF body(3.5f, 15.5f, 25, 13);
        LinearGradientBrush shade(PointF(0, body.Y), PointF(0, body.Y + body.Height),
                                  Rgb(0x6c, 0x77, 0x82), Rgb(0x3b, 0x43, 0x4b));
        const Pen bodyPen(Rgb(0x2a, 0x30, 0x36), 1);
        RoundedRect(g, body, 3, bodyPen, shade);

        const RectF slot(8, 17.5f, 16, 2);
        const SolidBrush slotBrush(Rgb(0x15, 0x19, 0x1d));
        g.FillRectangle(&slotBrush, slot);

        if (WithCard) {
            // Only the part above the slot shows: the rest is inside the reader.
            g.SetClip(RectF(0, 0, 32, slot.Y + 1));
            const Pen cardPen(Rgb(0x2c, 0x5d, 0x94), 1);
            const SolidBrush cardBrush(Rgb(0x56, 0x96, 0xdc));
            // The card runs from 2.5 down to 19.5 but the clip ends at 18.5, so its bottom edge is
            // not drawn.
            RoundedRect(g, RectF(10.5f, 2.5f, 11, 17), 1.5f, cardPen, cardBrush);
            const Pen chipPen(Rgb(0x9c, 0x7a, 0x1c), 1);
            const SolidBrush chipBrush(Rgb(0xe6, 0xbb, 0x45));
            RoundedRect(g, RectF(12.5f, 5.5f, 4.5f, 4), 0.8f, chipPen, chipBrush);
            // The lamp lies below the clip, from 22.7 down, and would vanish if the clip stayed.
            g.ResetClip();
        }

        const Pen lampPen(Rgb(0x20, 0x24, 0x28), 0.8f);
        const SolidBrush lampBrush(WithCard ? Rgb(0x3e, 0xd0, 0x48) : Rgb(0x8a, 0x93, 0x9b));
        const RectF lamp(24 - 1.8f, 24.5f - 1.8f, 3.6f, 3.6f);
        g.FillEllipse(&lampBrush, lamp);
        g.DrawEllipse(&lampPen, lamp);
    }
    // Stays null if the conversion fails; the caller then gets an empty handle and adds nothing.
    HICON icon = nullptr;
    bitmap.GetHICON(&icon);
    return TIconHandle(icon);
}

} // namespace

TImageListHandle MakeReaderImages(int Size) {
    TImageListHandle list(ImageList_Create(Size, Size, ILC_COLOR32, 2, 0));
    const TGdiPlus gdiPlus;
    // Without GDI+ the caller gets the list with no pictures in it.
    if (!gdiPlus.Started())
        return list;
    for (const bool withCard : {true, false}) {
        const TIconHandle image = DrawReader(Size, withCard);
        if (image)
            ImageList_AddIcon(list.get(), image.get());
    }
    return list;
}

} // namespace qr::ui
