// Win32 backend of the pictures: bitmaps are DIB sections with a device context of their own, so
// the system can draw text into them and windows can blit them; text is drawn by GDI.
#include "Graphics.h"

#include "Exception.h"

#include <algorithm>
#include <cstring>

// The handles are overwritten without being freed, so anything the object already holds has to go
// through release() first.
void TBitmap::allocate(int width, int height, TPixelFormat format) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    format_ = format;
    // A DIB row takes a multiple of four bytes: 5 bytes of pixels give (5 + 3) & ~3 = 8, and 8
    // stay 8.
    stride_ = (width_ * BytesPerPixel() + 3) & ~3;
    dc_ = ::CreateCompatibleDC(nullptr);
    if (!dc_) throw Exception(u"Out of system resources (device context)");
    // An empty picture keeps its context but gets no section, as GDI cannot make one without
    // pixels.
    if (width_ == 0 || height_ == 0) return;

    // BITMAPINFO itself has room for one colour only; this layout adds the full table that 8-bit
    // pixels need.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = width_;
    info.header.biHeight = -height_;  // top-down rows
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(BytesPerPixel() * 8);
    info.header.biCompression = BI_RGB;
    if (format_ == pf8bit) {
        info.header.biClrUsed = 256;
        // A grey ramp makes each pixel value its own brightness: index 200 shows as 200, 200, 200.
        for (int i = 0; i < 256; ++i) {
            const auto level = static_cast<BYTE>(i);
            info.colours[i] = {level, level, level, 0};
        }
    }
    void* bits = nullptr;
    dib_ = ::CreateDIBSection(dc_, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    // Both handles are cleared before the throw, so a later release() does not delete the context
    // twice.
    if (!dib_ || !bits) {
        ::DeleteDC(dc_);
        dc_ = nullptr;
        dib_ = nullptr;
        throw Exception(u"Out of system resources (bitmap of " + IntToStr(width_) + u" x " + IntToStr(height_) + u")");
    }
    // The bitmap the context came with is kept, because it must be back in place before the
    // section can be deleted.
    oldBitmap_ = ::SelectObject(dc_, dib_);
    bits_ = static_cast<std::uint8_t*>(bits);
    std::memset(bits_, 0, static_cast<std::size_t>(stride_) * height_);
}

// GDI does not delete a bitmap that is selected into a context, hence the order: select the old
// one, drop the context, drop the section. A second call finds only nulls and does nothing.
void TBitmap::release() {
    if (dc_) {
        if (oldBitmap_) ::SelectObject(dc_, oldBitmap_);
        ::DeleteDC(dc_);
    }
    if (dib_) ::DeleteObject(dib_);
    dc_ = nullptr;
    dib_ = nullptr;
    oldBitmap_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = stride_ = 0;
}

HDC TCanvas::Handle() const {
    return target_ ? target_->DC() : nullptr;
}

void TCanvas::TextRect(const TRect& rect, const String& text, TAlignment alignment) {
    if (!target_ || !target_->DC() || text.IsEmpty()) return;
    // The text is laid out in the whole rectangle and merely clipped to the visible part, so
    // partly hidden text keeps its position.
    const TRect place = rect.Offset(origin_.X, origin_.Y);
    const TRect area = place.Intersect(clipInTarget());
    if (area.IsEmpty()) return;
    HDC dc = target_->DC();
    // Restoring this state also deselects the new font, which has to happen before the font is
    // deleted.
    const int saved = ::SaveDC(dc);
    ::IntersectClipRect(dc, area.Left, area.Top, area.Right, area.Bottom);
    const DWORD quality = Font.Quality == fqClearType     ? CLEARTYPE_QUALITY
                          : Font.Quality == fqAntialiased ? ANTIALIASED_QUALITY
                                                          : DEFAULT_QUALITY;
    HFONT font = ::CreateFontW(Font.Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, quality, DEFAULT_PITCH, Font.Name.w_str());
    if (font) ::SelectObject(dc, font);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, Font.Color);
    RECT r{place.Left, place.Top, place.Right, place.Bottom};
    // DT_NOPREFIX draws an ampersand as itself instead of underlining the next letter.
    UINT flags = DT_SINGLELINE | DT_NOPREFIX | DT_TOP;
    if (alignment == taRightJustify) flags |= DT_RIGHT;
    if (alignment == taCenter) flags |= DT_CENTER;
    ::DrawTextW(dc, text.w_str(), static_cast<int>(text.Length()), &r, flags);
    ::RestoreDC(dc, saved);
    if (font) ::DeleteObject(font);
    ::GdiFlush();
    changed(area);
}
