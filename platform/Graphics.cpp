// Portable part of the pictures: rectangles, canvas drawing, bitmap pixels, PNG on libpng, pictures.
// Bitmap storage and text drawing are in the backend files.
#include "Graphics.h"

#include "Exception.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>

// An overlap with no area comes back as the zero rectangle, so every empty result compares equal.
// For example {0,0,10,10} with {20,0,30,10} first gives Left 20 and Right 10, which IsEmpty
// catches.
TRect TRect::Intersect(const TRect& other) const {
    TRect r{std::max(Left, other.Left), std::max(Top, other.Top), std::min(Right, other.Right),
            std::min(Bottom, other.Bottom)};
    if (r.IsEmpty()) return {};
    return r;
}

// ---- TGraphic ---------------------------------------------------------------------------------

void TGraphic::LoadFromFile(const String& path) {
    // LoadFromStream is virtual, so the concrete graphic decides how the bytes are decoded; this
    // method merely supplies the stream.
    TFileStream file(path, fmOpenRead);
    LoadFromStream(file);
}

void TGraphic::SaveToFile(const String& path) const {
    TFileStream file(path, fmCreate);
    SaveToStream(file);
}

// ---- TCanvas ----------------------------------------------------------------------------------

namespace {

// Weighted mean of the two values. Adding 127 before dividing rounds to nearest: source 1 over
// dest 0 at alpha 128 gives (128 + 127) / 255 = 1, where plain division would give 0. Alpha 255
// returns source exactly and alpha 0 returns dest.
std::uint8_t blendChannel(int source, int dest, int alpha) {
    return static_cast<std::uint8_t>((source * alpha + dest * (255 - alpha) + 127) / 255);
}

// Maps destination offset `d` of a span of `destLength` onto a source span of `sourceLength`.
int scaleIndex(int d, int destLength, int sourceLength) {
    // The product is taken in 64 bits so large spans do not overflow int. With d in [0,
    // destLength) the result stays in [0, sourceLength): stretching 2 pixels to 4 maps offsets 0,
    // 1, 2, 3 to 0, 0, 1, 1. destLength must not be zero, which callers ensure by rejecting empty
    // rectangles first.
    return static_cast<int>(static_cast<std::int64_t>(d) * sourceLength / destLength);
}

} // namespace

// The canvas keeps a plain pointer and does not own the bitmap, so the target has to outlive its
// use here or be replaced by another call.
void TCanvas::SetTarget(TBitmap* target, TPoint origin, const TRect& clip) {
    target_ = target;
    origin_ = origin;
    clip_ = clip;
}

TRect TCanvas::clipInTarget() const {
    // With no target the result is empty. The drawing methods below rely on this: they leave on an
    // empty area, or a failed Contains, before they dereference target_.
    if (!target_) return {};
    // The default clip is far larger than a bitmap, so this intersection is what keeps writes
    // inside the pixel buffer; PutPixel does no range check of its own.
    return clip_.Intersect(Bounds(0, 0, target_->Width(), target_->Height()));
}

void TCanvas::changed(const TRect& targetRect) {
    // The drawing methods call this once, after their last pixel is written, so a handler sees the
    // finished result. The rectangle is already clipped and in target coordinates.
    if (OnChanged && !targetRect.IsEmpty()) OnChanged(targetRect);
}

// Reading respects the bitmap's bounds but not clip_, so a pixel outside the clip can still be
// read. Outside the bitmap, or with no target, the answer is black.
TColor TCanvas::Pixel(int x, int y) const {
    if (!target_) return clBlack;
    const int tx = x + origin_.X;
    const int ty = y + origin_.Y;
    if (tx < 0 || ty < 0 || tx >= target_->Width() || ty >= target_->Height()) return clBlack;
    return target_->GetPixel(tx, ty);
}

void TCanvas::SetPixel(int x, int y, TColor color) {
    const TPoint p{x + origin_.X, y + origin_.Y};
    // Contains treats right and bottom as outside, so a point at x equal to the target's width is
    // rejected.
    if (!clipInTarget().Contains(p)) return;
    target_->PutPixel(p.X, p.Y, color);
    changed(Bounds(p.X, p.Y, 1, 1));
}

void TCanvas::FillRect(const TRect& rect) {
    // The rectangle moves to target coordinates before clipping, because the clip is kept in
    // those. With origin (10, 20), a fill of {0,0,5,5} covers {10,20,15,25} in the target.
    const TRect area = rect.Offset(origin_.X, origin_.Y).Intersect(clipInTarget());
    if (area.IsEmpty()) return;
    // PutPixel is called with its default alpha, so a fill leaves a 32-bit target opaque in this
    // area.
    for (int y = area.Top; y < area.Bottom; ++y)
        for (int x = area.Left; x < area.Right; ++x) target_->PutPixel(x, y, Brush.Color);
    changed(area);
}

void TCanvas::Draw(int x, int y, const TGraphic& graphic) {
    // With equal source and destination sizes scaleIndex returns its offset unchanged, so this
    // path copies pixels one for one.
    StretchDraw(Bounds(x, y, graphic.Width(), graphic.Height()), graphic);
}

void TCanvas::StretchDraw(const TRect& rect, const TGraphic& graphic) {
    if (graphic.Empty() || rect.IsEmpty()) return;
    // dest is kept unclipped beside area: the scale is measured from the full rectangle, so
    // clipping hides part of the picture without shifting or rescaling the rest.
    const TRect dest = rect.Offset(origin_.X, origin_.Y);
    const TRect area = dest.Intersect(clipInTarget());
    if (area.IsEmpty()) return;
    // Asked once for the whole graphic. A TBitmap answers false even in 32 bits, so its alpha is
    // ignored here and its pixels are written opaque.
    const bool blend = graphic.Transparent();
    const int gw = graphic.Width();
    const int gh = graphic.Height();
    for (int y = area.Top; y < area.Bottom; ++y) {
        // area lies inside dest, so the offset is never negative and stays below dest.Height(),
        // which keeps sy a valid source row for PixelRGBA.
        const int sy = scaleIndex(y - dest.Top, dest.Height(), gh);
        std::uint8_t* row = target_->ScanLine(y);
        const int bpp = target_->BytesPerPixel();
        for (int x = area.Left; x < area.Right; ++x) {
            const TRGBA s = graphic.PixelRGBA(scaleIndex(x - dest.Left, dest.Width(), gw), sy);
            // Opaque pixels take the plain write, which also does the conversion to grey for an
            // 8-bit target.
            if (!blend || s.A == 255) {
                target_->PutPixel(x, y, RGBColor(s.R, s.G, s.B));
                continue;
            }
            if (s.A == 0) continue;
            std::uint8_t* d = row + x * bpp;
            // An 8-bit target holds one grey byte, so the three-channel writes below would run
            // into neighbouring pixels. Blending goes through GetPixel and PutPixel instead, which
            // expand the grey and reduce it again.
            if (bpp == 1) {
                const TColor under = target_->GetPixel(x, y);
                target_->PutPixel(x, y,
                                  RGBColor(blendChannel(s.R, ColorR(under), s.A), blendChannel(s.G, ColorG(under), s.A),
                                           blendChannel(s.B, ColorB(under), s.A)));
                continue;
            }
            // Bitmap bytes lie in the order B, G, R, hence the crossed indices.
            d[0] = blendChannel(s.B, d[0], s.A);
            d[1] = blendChannel(s.G, d[1], s.A);
            d[2] = blendChannel(s.R, d[2], s.A);
            // Coverage accumulates: alpha 128 over 0 gives 128, and over 255 gives 128 + 255 * 127
            // / 255 = 255, so an opaque target stays opaque.
            if (bpp == 4) d[3] = static_cast<std::uint8_t>(s.A + d[3] * (255 - s.A) / 255);
        }
    }
    changed(area);
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas& source, const TRect& sourceRect) {
    if (!source.target_ || dest.IsEmpty() || sourceRect.IsEmpty()) return;
    const TRect d = dest.Offset(origin_.X, origin_.Y);
    const TRect area = d.Intersect(clipInTarget());
    if (area.IsEmpty()) return;
    const TBitmap& from = *source.target_;
    // The source rectangle is shifted by the source canvas's own origin. That canvas's clip is not
    // applied; the checks on sy and sx limit reading to its bitmap.
    const TRect s = sourceRect.Offset(source.origin_.X, source.origin_.Y);
    for (int y = area.Top; y < area.Bottom; ++y) {
        // The offset is scaled within the rectangle and then added to its start. With a source
        // rectangle 2 high starting at 10 and a destination 4 high, rows 0 to 3 read 10, 10, 11,
        // 11.
        const int sy = s.Top + scaleIndex(y - d.Top, d.Height(), s.Height());
        if (sy < 0 || sy >= from.Height()) continue;
        for (int x = area.Left; x < area.Right; ++x) {
            const int sx = s.Left + scaleIndex(x - d.Left, d.Width(), s.Width());
            if (sx < 0 || sx >= from.Width()) continue;
            // GetPixel drops alpha and PutPixel fills in 255, so a copy between 32-bit bitmaps
            // comes out opaque.
            target_->PutPixel(x, y, from.GetPixel(sx, sy));
        }
    }
    // The whole clipped area is reported, including pixels skipped because their source lay
    // outside the bitmap.
    changed(area);
}

void TCanvas::CopyRect(const TRect& dest, const TGraphic& source, const TRect& sourceRect) {
    if (source.Empty() || dest.IsEmpty() || sourceRect.IsEmpty()) return;
    const TRect d = dest.Offset(origin_.X, origin_.Y);
    const TRect area = d.Intersect(clipInTarget());
    if (area.IsEmpty()) return;
    for (int y = area.Top; y < area.Bottom; ++y) {
        // sourceRect is already in the graphic's own coordinates, so no origin is added, unlike in
        // the canvas overload. It may reach past the graphic; the range checks skip those pixels,
        // since PixelRGBA requires a position inside.
        const int sy = sourceRect.Top + scaleIndex(y - d.Top, d.Height(), sourceRect.Height());
        if (sy < 0 || sy >= source.Height()) continue;
        for (int x = area.Left; x < area.Right; ++x) {
            const int sx = sourceRect.Left + scaleIndex(x - d.Left, d.Width(), sourceRect.Width());
            if (sx < 0 || sx >= source.Width()) continue;
            const TRGBA p = source.PixelRGBA(sx, sy);
            target_->PutPixel(x, y, RGBColor(p.R, p.G, p.B));
        }
    }
    changed(area);
}

// ---- TBitmap ----------------------------------------------------------------------------------

TBitmap::TBitmap() : canvas_(this) {}

// The canvas is bound to this object's address, so each constructor passes its own this. A canvas
// copied from another bitmap would draw into that other one.
TBitmap::TBitmap(int width, int height, TPixelFormat format) : canvas_(this) {
    allocate(width, height, format);
}

TBitmap::~TBitmap() {
    release();
}

TBitmap::TBitmap(const TBitmap& other) : TGraphic(), canvas_(this) {
    allocate(other.width_, other.height_, other.format_);
    // Copying whole rows, padding included, relies on allocate giving both bitmaps the same stride
    // for the same width and format.
    for (int y = 0; y < height_; ++y) std::memcpy(ScanLine(y), other.ScanLine(y), static_cast<std::size_t>(stride_));
}

TBitmap& TBitmap::operator=(const TBitmap& other) {
    // Without this check release() would drop the pixels that the copy below is about to read.
    if (this == &other) return *this;
    release();
    allocate(other.width_, other.height_, other.format_);
    for (int y = 0; y < height_; ++y) std::memcpy(ScanLine(y), other.ScanLine(y), static_cast<std::size_t>(stride_));
    // canvas_ is left alone on purpose of its binding: it already points at this bitmap, and its
    // brush, font and handler are not part of the assignment.
    return *this;
}

int TBitmap::BytesPerPixel() const {
    switch (format_) {
    case pf8bit: return 1;
    case pf32bit: return 4;
    default: return 3;
    }
}

// Rows must be reached through the stride, not width times bytes per pixel, because they are
// padded: 5 pixels of 24 bits use 15 bytes but take 16. A bad index raises here, whereas the pixel
// methods below do no such check.
std::uint8_t* TBitmap::ScanLine(int y) {
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    return bits_ + static_cast<std::ptrdiff_t>(y) * stride_;
}

const std::uint8_t* TBitmap::ScanLine(int y) const {
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    return bits_ + static_cast<std::ptrdiff_t>(y) * stride_;
}

TColor TBitmap::GetPixel(int x, int y) const {
    const TRGBA p = PixelRGBA(x, y);
    return RGBColor(p.R, p.G, p.B);
}

// There is no range check, so x and y must lie inside the bitmap. Formats without stored alpha
// report 255, and grey is repeated in the three colours.
TRGBA TBitmap::PixelRGBA(int x, int y) const {
    const std::uint8_t* p = bits_ + static_cast<std::ptrdiff_t>(y) * stride_ + x * BytesPerPixel();
    switch (format_) {
    case pf8bit: return {p[0], p[0], p[0], 255};
    case pf32bit: return {p[2], p[1], p[0], p[3]};
    default: return {p[2], p[1], p[0], 255};
    }
}

void TBitmap::PutPixel(int x, int y, TColor color, std::uint8_t alpha) {
    std::uint8_t* p = bits_ + static_cast<std::ptrdiff_t>(y) * stride_ + x * BytesPerPixel();
    switch (format_) {
    // The weights 77, 150 and 29 add up to 256, so the shift by 8 divides by their sum and 128
    // rounds. Pure red gives (255 * 77 + 128) >> 8 = 77.
    case pf8bit:
        // Grey level; black stays 0 and white 255.
        p[0] = static_cast<std::uint8_t>((ColorR(color) * 77 + ColorG(color) * 150 + ColorB(color) * 29 + 128) >> 8);
        break;
    case pf32bit:
        // Only the 32-bit format has a fourth byte. It is written first, then the case runs on
        // into the B, G, R writes shared with 24 bits.
        p[3] = alpha;
        [[fallthrough]];
    default:
        p[0] = static_cast<std::uint8_t>(ColorB(color));
        p[1] = static_cast<std::uint8_t>(ColorG(color));
        p[2] = static_cast<std::uint8_t>(ColorR(color));
        break;
    }
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
    if (format == format_) return;
    // The copy must be made before release(), as it is the only source of the old pixels. Going
    // from 24 to 32 bits gives alpha 255, since PixelRGBA reports that for the old format.
    TBitmap old(*this);
    release();
    allocate(old.width_, old.height_, format);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const TRGBA p = old.PixelRGBA(x, y);
            PutPixel(x, y, RGBColor(p.R, p.G, p.B), p.A);
        }
}

void TBitmap::SetSize(int width, int height) {
    // Negative sizes count as zero, before the comparison, so asking an empty bitmap for a
    // negative size does nothing.
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (width == width_ && height == height_) return;
    TBitmap old(*this);
    release();
    allocate(width, height, old.format_);
    const int rows = std::min(height_, old.height_);
    // Rows are copied one at a time, limited to the narrower width, because the old and new
    // strides may differ.
    const std::size_t bytes = static_cast<std::size_t>(std::min(width_, old.width_) * BytesPerPixel());
    for (int y = 0; y < rows; ++y) std::memcpy(ScanLine(y), old.ScanLine(y), bytes);
}

void TBitmap::LoadFromStream(TStream& stream) {
    TPngImage png;
    // Decoding goes into a separate image first. If it raises, release() has not run and this
    // bitmap keeps its pixels.
    png.LoadFromStream(stream);
    // 32 bits are chosen for any kind of PNG transparency, so a transparent colour or palette
    // alpha also ends up as per-pixel alpha.
    const TPixelFormat format = png.Transparent() ? pf32bit : pf24bit;
    release();
    allocate(png.Width(), png.Height(), format);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const TRGBA p = png.PixelRGBA(x, y);
            PutPixel(x, y, RGBColor(p.R, p.G, p.B), p.A);
        }
}

void TBitmap::SaveToStream(TStream& stream) const {
    TPngImage png;
    // Assign picks the PNG colour type from the pixel format. An empty bitmap becomes an empty
    // image, which SaveToStream refuses with an exception.
    png.Assign(*this);
    png.SaveToStream(stream);
}

// ---- TPngImage --------------------------------------------------------------------------------

namespace {

// Counts interleaved samples per pixel as libpng delivers them. Grey and palette images share the
// default of one byte.
int channelsOf(int colorType) {
    switch (colorType) {
    case COLOR_RGB: return 3;
    case COLOR_RGBALPHA: return 4;
    case COLOR_GRAYSCALEALPHA: return 2;
    default: return 1;
    }
}

int colourBytesOf(int colorType) {
    return colorType == COLOR_RGB || colorType == COLOR_RGBALPHA ? 3 : 1;
}

// True just for a separate alpha sample per pixel; palette alpha and a transparent colour are kept
// elsewhere and do not count.
bool hasAlpha(int colorType) {
    return colorType == COLOR_RGBALPHA || colorType == COLOR_GRAYSCALEALPHA;
}

// Everything libpng fills or reads lives here, outside the frames that setjmp guards, so a
// longjmp out of libpng skips no destructor.
struct PngContext {
    TStream* stream = nullptr;
    std::string error;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colorType = 0;
    // Bit depth in the file, before reduction to 8 bits. LoadFromStream needs it to bring the
    // transparent colour to the same scale as the pixels.
    int sourceDepth = 0;
    std::vector<std::uint8_t> pixels;  // interleaved rows, as libpng hands them
    // Pointers into pixels, so pixels must have its final size before these are filled.
    std::vector<png_bytep> rows;
    std::vector<TPngImage::PaletteEntry> palette;
    std::vector<std::uint8_t> paletteAlpha;
    bool hasTransparentColor = false;
    png_color_16 transparentColor{};
};

// libpng requires that an error handler does not return. The message is stored in the context
// first, because the jump abandons the libpng call and lands at the setjmp in readPng or writePng.
void pngError(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    ctx->error = message ? message : "error";
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep data, png_size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    std::int64_t got = -1;
    // A C++ exception must not travel through libpng's C frames, so it is turned into a failed
    // count here. png_error is called after the handler has ended, so its jump does not leave an
    // active catch block.
    try {
        got = ctx->stream->Read(data, static_cast<std::int64_t>(length));
    } catch (...) {
        got = -1;
    }
    // A short read counts as failure too, as libpng expects the full length to be delivered.
    if (got != static_cast<std::int64_t>(length)) png_error(png, "the data ends before the image does");
}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    std::int64_t put = -1;
    try {
        put = ctx->stream->Write(data, static_cast<std::int64_t>(length));
    } catch (...) {
        put = -1;
    }
    if (put != static_cast<std::int64_t>(length)) png_error(png, "the image could not be written");
}

void pngFlush(png_structp) {}

// Returns false with ctx->error set when libpng refuses the data.
bool readPng(PngContext* ctx) {
    // ctx is given as the error pointer, which is how pngError finds it again through
    // png_get_error_ptr.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, pngError, pngWarning);
    if (!png) {
        ctx->error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        ctx->error = "out of memory";
        return false;
    }
    // Returns 0 on the first pass and non-zero when pngError jumps back. png and info are set
    // before this point and not changed until they are destroyed, so their values still hold after
    // the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, ctx, pngRead);
    // Our images are small; this only stops a forged header from asking for gigabytes.
    png_set_user_limits(png, 1 << 16, 1 << 16);
    png_read_info(png, info);

    int depth = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &ctx->width, &ctx->height, &depth, &ctx->colorType, &interlace, nullptr, nullptr);
    ctx->sourceDepth = depth;
    // These conversions leave one byte per sample but do not change the number of channels, so the
    // colour type just read still describes the output. They must be requested before
    // png_read_update_info, which works out the resulting row size.
    if (depth == 16) png_set_strip_16(png);
    if (ctx->colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (ctx->colorType == PNG_COLOR_TYPE_PALETTE && depth < 8) png_set_packing(png);
    png_set_interlace_handling(png);

    if (ctx->colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int count = 0;
        // Entries are copied out because the libpng array goes away with the read structures.
        if (png_get_PLTE(png, info, &palette, &count) & PNG_INFO_PLTE)
            for (int i = 0; i < count; ++i) ctx->palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_bytep alpha = nullptr;
        int count = 0;
        png_color_16p colour = nullptr;
        png_get_tRNS(png, info, &alpha, &count, &colour);
        if (ctx->colorType == PNG_COLOR_TYPE_PALETTE) {
            // The list may be shorter than the palette; TPngImage::PixelRGBA treats indexes past
            // its end as opaque.
            ctx->paletteAlpha.assign(alpha, alpha + count);
        } else if (colour) {
            ctx->hasTransparentColor = true;
            // Still in the file's own sample depth here; it is narrowed after reading, in
            // LoadFromStream.
            ctx->transparentColor = *colour;
        }
    }
    png_read_update_info(png, info);

    // Taken after the update, so it counts converted samples: a 100-pixel RGB row of 16-bit
    // samples gives 300 bytes, not 600. LoadFromStream relies on rows following one another
    // without padding.
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    ctx->pixels.resize(rowBytes * ctx->height);
    ctx->rows.resize(ctx->height);
    for (png_uint_32 y = 0; y < ctx->height; ++y) ctx->rows[y] = ctx->pixels.data() + y * rowBytes;
    png_read_image(png, ctx->rows.data());
    // Reads the chunks after the image up to and including IEND, and nothing beyond.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool writePng(PngContext* ctx) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, pngError, pngWarning);
    if (!png) {
        ctx->error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        ctx->error = "out of memory";
        return false;
    }
    // Errors raised in any libpng call below arrive here, including a failed write reported by
    // pngWrite.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, ctx, pngWrite, pngFlush);
    // The depth is fixed at 8 because TPngImage holds one byte per sample, whatever depth the file
    // it came from had.
    png_set_IHDR(png, info, ctx->width, ctx->height, 8, ctx->colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (ctx->colorType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        // A PNG palette holds at most 256 entries, and Palette is a public vector that may have
        // grown beyond that.
        const int count = static_cast<int>(std::min<std::size_t>(ctx->palette.size(), 256));
        for (int i = 0; i < count; ++i) palette[i] = {ctx->palette[i].R, ctx->palette[i].G, ctx->palette[i].B};
        png_set_PLTE(png, info, palette, count);
        if (!ctx->paletteAlpha.empty())
            png_set_tRNS(png, info, ctx->paletteAlpha.data(),
                         static_cast<int>(std::min<std::size_t>(ctx->paletteAlpha.size(), 256)), nullptr);
    } else if (ctx->hasTransparentColor) {
        png_set_tRNS(png, info, nullptr, 0, &ctx->transparentColor);
    }
    // This writes the chunks ahead of the pixels, so palette and transparency must have been set
    // by now.
    png_write_info(png, info);
    png_write_image(png, ctx->rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

TPngImage::TPngImage(TPngColorType colorType, int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), colorType_(colorType) {
    // The cast comes first so the byte count is computed in size_t rather than int. width_ and
    // height_ are already clamped, so a negative size gives an empty buffer.
    colour_.assign(static_cast<std::size_t>(width_) * height_ * colourBytesOf(colorType_), 0);
    if (hasAlpha(colorType_)) alpha_.assign(static_cast<std::size_t>(width_) * height_, 0);
    // A full table means every byte value is a valid index; the entries start out black.
    if (colorType_ == COLOR_PALETTE) Palette.assign(256, PaletteEntry{});
}

void TPngImage::LoadFromStream(TStream& stream) {
    PngContext ctx;
    ctx.stream = &stream;
    if (!readPng(&ctx)) throw Exception(String::FromUtf8("Invalid PNG image: " + ctx.error));

    // The result is built in a local image and moved over this one at the end, so an exception on
    // the way leaves the current image untouched.
    TPngImage loaded;
    loaded.width_ = static_cast<int>(ctx.width);
    loaded.height_ = static_cast<int>(ctx.height);
    loaded.colorType_ = static_cast<TPngColorType>(ctx.colorType);
    const int channels = channelsOf(ctx.colorType);
    const int colourBytes = colourBytesOf(ctx.colorType);
    const std::size_t pixels = static_cast<std::size_t>(loaded.width_) * loaded.height_;
    loaded.colour_.resize(pixels * colourBytes);
    if (hasAlpha(ctx.colorType)) loaded.alpha_.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Splits interleaved samples into the two buffers. For RGB with alpha, pixel 2 starts at
        // byte 8: bytes 8 to 10 go to colour_[6] to [8] and byte 11 to alpha_[2].
        const std::uint8_t* p = ctx.pixels.data() + i * channels;
        std::memcpy(&loaded.colour_[i * colourBytes], p, static_cast<std::size_t>(colourBytes));
        if (hasAlpha(ctx.colorType)) loaded.alpha_[i] = p[colourBytes];
    }
    loaded.Palette = std::move(ctx.palette);
    loaded.PaletteAlpha = std::move(ctx.paletteAlpha);
    if (ctx.hasTransparentColor) {
        loaded.HasTransparentColor = true;
        // PixelRGBA compares the transparent colour with 8-bit pixels, so it must follow the same
        // reduction. At depth 16 the high byte is kept, 0x1234 becoming 0x12; at depth 2 the level
        // 2 becomes 2 * 255 / 3 = 170; depth 8 passes unchanged.
        const auto narrow = [&](std::uint16_t v) -> std::uint16_t {
            if (ctx.sourceDepth == 16) return static_cast<std::uint16_t>(v >> 8);
            if (ctx.sourceDepth < 8) return static_cast<std::uint16_t>(v * 255 / ((1 << ctx.sourceDepth) - 1));
            return v;
        };
        loaded.TransparentGrey = narrow(ctx.transparentColor.gray);
        loaded.TransparentR = narrow(ctx.transparentColor.red);
        loaded.TransparentG = narrow(ctx.transparentColor.green);
        loaded.TransparentB = narrow(ctx.transparentColor.blue);
    }
    *this = std::move(loaded);
}

void TPngImage::SaveToStream(TStream& stream) const {
    if (Empty()) throw Exception(u"An empty PNG image cannot be saved");
    PngContext ctx;
    ctx.stream = &stream;
    ctx.width = static_cast<png_uint_32>(width_);
    ctx.height = static_cast<png_uint_32>(height_);
    ctx.colorType = colorType_;
    const int channels = channelsOf(colorType_);
    const int colourBytes = colourBytesOf(colorType_);
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    ctx.pixels.resize(pixels * channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = ctx.pixels.data() + i * channels;
        // The reverse of the split in LoadFromStream: colour bytes first, then alpha, as libpng
        // takes them.
        std::memcpy(p, &colour_[i * colourBytes], static_cast<std::size_t>(colourBytes));
        if (HasAlphaChannel()) p[colourBytes] = alpha_[i];
    }
    ctx.rows.resize(static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y)
        ctx.rows[static_cast<std::size_t>(y)] = ctx.pixels.data() + static_cast<std::size_t>(y) * width_ * channels;
    ctx.palette = Palette;
    ctx.paletteAlpha = PaletteAlpha;
    // A palette image carries its transparency in PaletteAlpha instead. The colour needs no
    // scaling, being held in 8 bits like the samples written.
    if (HasTransparentColor && colorType_ != COLOR_PALETTE) {
        ctx.hasTransparentColor = true;
        ctx.transparentColor.gray = TransparentGrey;
        ctx.transparentColor.red = TransparentR;
        ctx.transparentColor.green = TransparentG;
        ctx.transparentColor.blue = TransparentB;
    }
    if (!writePng(&ctx)) throw Exception(String::FromUtf8("PNG image not saved: " + ctx.error));
}

void TPngImage::Assign(const TBitmap& source) {
    const TPngColorType type = source.PixelFormat() == pf32bit ? COLOR_RGBALPHA
                               : source.PixelFormat() == pf8bit ? COLOR_GRAYSCALE
                                                                 : COLOR_RGB;
    TPngImage image(type, source.Width(), source.Height());
    for (int y = 0; y < source.Height(); ++y)
        for (int x = 0; x < source.Width(); ++x) {
            const TRGBA p = source.PixelRGBA(x, y);
            // An 8-bit bitmap reports the same grey in R, G and B, so one of them is the level and
            // no weighting is needed.
            if (type == COLOR_GRAYSCALE)
                image.Scanline(y)[x] = p.R;
            else
                image.SetPixelRGBA(x, y, p);
        }
    *this = std::move(image);
}

// Partial means blending by degrees, bit means fully on or off. Palette alpha {0, 255} gives
// ptmBit, {0, 128} gives ptmPartial, and a list of nothing but 255 gives ptmNone. Transparent()
// depends on this, and so does whether StretchDraw blends.
TPngTransparencyMode TPngImage::TransparencyMode() const {
    if (HasAlphaChannel()) return ptmPartial;
    if (colorType_ == COLOR_PALETTE && !PaletteAlpha.empty()) {
        bool bit = false;
        for (std::uint8_t a : PaletteAlpha) {
            if (a != 0 && a != 255) return ptmPartial;
            if (a == 0) bit = true;
        }
        return bit ? ptmBit : ptmNone;
    }
    if (HasTransparentColor) return ptmBit;
    return ptmNone;
}

int TPngImage::ColorBytesPerPixel() const {
    return colourBytesOf(colorType_);
}

std::uint8_t* TPngImage::Scanline(int y) {
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    // Unlike TBitmap, rows have no padding and RGB bytes run R, G, B. In an RGB image 5 pixels
    // wide, row 2 starts at byte 2 * 5 * 3 = 30.
    return colour_.data() + static_cast<std::size_t>(y) * width_ * ColorBytesPerPixel();
}

const std::uint8_t* TPngImage::Scanline(int y) const {
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    return colour_.data() + static_cast<std::size_t>(y) * width_ * ColorBytesPerPixel();
}

std::uint8_t* TPngImage::AlphaScanline(int y) {
    // Tested before the range, so an image without alpha returns null even for a row that does not
    // exist.
    if (!HasAlphaChannel()) return nullptr;
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    return alpha_.data() + static_cast<std::size_t>(y) * width_;
}

const std::uint8_t* TPngImage::AlphaScanline(int y) const {
    if (!HasAlphaChannel()) return nullptr;
    if (y < 0 || y >= height_) throw Exception(u"Scan line index out of range");
    return alpha_.data() + static_cast<std::size_t>(y) * width_;
}

// x and y are not checked and must lie inside the image. An alpha channel takes precedence over a
// transparent colour, which is consulted just when there is none.
TRGBA TPngImage::PixelRGBA(int x, int y) const {
    const std::size_t i = static_cast<std::size_t>(y) * width_ + x;
    switch (colorType_) {
    case COLOR_RGB:
    case COLOR_RGBALPHA: {
        const std::uint8_t* p = &colour_[i * 3];
        std::uint8_t a = 255;
        if (HasAlphaChannel())
            a = alpha_[i];
        else if (HasTransparentColor && p[0] == TransparentR && p[1] == TransparentG && p[2] == TransparentB)
            a = 0;
        return {p[0], p[1], p[2], a};
    }
    case COLOR_PALETTE: {
        const std::uint8_t index = colour_[i];
        TRGBA out{0, 0, 0, 255};
        // An index past the palette's end is drawn black, and one past PaletteAlpha's end stays
        // opaque, instead of reading outside the vectors.
        if (index < Palette.size()) out = {Palette[index].R, Palette[index].G, Palette[index].B, 255};
        if (index < PaletteAlpha.size()) out.A = PaletteAlpha[index];
        return out;
    }
    default: {
        const std::uint8_t v = colour_[i];
        std::uint8_t a = 255;
        if (HasAlphaChannel())
            a = alpha_[i];
        else if (HasTransparentColor && v == TransparentGrey)
            a = 0;
        return {v, v, v, a};
    }
    }
}

void TPngImage::SetPixelRGBA(int x, int y, TRGBA pixel) {
    // A position outside the image is ignored, in contrast to Scanline, which raises.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    const std::size_t i = static_cast<std::size_t>(y) * width_ + x;
    if (colorType_ == COLOR_RGB || colorType_ == COLOR_RGBALPHA) {
        colour_[i * 3] = pixel.R;
        colour_[i * 3 + 1] = pixel.G;
        colour_[i * 3 + 2] = pixel.B;
    } else if (colorType_ != COLOR_PALETTE) {
        // Grey images store the weighted level, with the same weights as TBitmap::PutPixel. On a
        // palette image neither branch applies and the index stays as it was.
        colour_[i] = static_cast<std::uint8_t>((pixel.R * 77 + pixel.G * 150 + pixel.B * 29 + 128) >> 8);
    }
    if (HasAlphaChannel()) alpha_[i] = pixel.A;
}

void TPngImage::RemoveTransparency() {
    // Changing the type is enough for the colours: alpha lives in its own buffer, and both types
    // of each pair use the same number of colour bytes, so colour_ keeps its layout.
    if (colorType_ == COLOR_RGBALPHA) colorType_ = COLOR_RGB;
    if (colorType_ == COLOR_GRAYSCALEALPHA) colorType_ = COLOR_GRAYSCALE;
    alpha_.clear();
    PaletteAlpha.clear();
    HasTransparentColor = false;
}

void TPngImage::Resize(int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    // For a palette image the zero fill means new pixels take index 0, whatever colour that entry
    // has.
    const int bytes = ColorBytesPerPixel();
    std::vector<std::uint8_t> colour(static_cast<std::size_t>(width) * height * bytes, 0);
    std::vector<std::uint8_t> alpha(HasAlphaChannel() ? static_cast<std::size_t>(width) * height : 0, 0);
    const int rows = std::min(height, height_);
    const int columns = std::min(width, width_);
    for (int y = 0; y < rows; ++y) {
        // Each row moves separately because its start depends on the width: growing an RGB image
        // from 4 to 6 pixels moves row 1 from byte 12 to byte 18.
        std::memcpy(&colour[static_cast<std::size_t>(y) * width * bytes],
                    &colour_[static_cast<std::size_t>(y) * width_ * bytes], static_cast<std::size_t>(columns * bytes));
        if (HasAlphaChannel())
            std::memcpy(&alpha[static_cast<std::size_t>(y) * width], &alpha_[static_cast<std::size_t>(y) * width_],
                        static_cast<std::size_t>(columns));
    }
    colour_ = std::move(colour);
    alpha_ = std::move(alpha);
    width_ = width;
    height_ = height;
}

// ---- TPicture ---------------------------------------------------------------------------------

void TPicture::SetGraphic(const TGraphic* graphic) {
    // The clone is complete before the old graphic is released, so passing the picture's own
    // graphic works. The caller keeps ownership of its argument.
    graphic_ = graphic ? graphic->Clone() : nullptr;
    changed();
}

void TPicture::Assign(const TPicture* source) {
    // Assigning a picture to itself returns early and raises no OnChange, whereas SetGraphic
    // notifies on every call, even from nothing to nothing.
    if (source == this) return;
    SetGraphic(source ? source->Graphic() : nullptr);
}

void TPicture::LoadFromFile(const String& path) {
    TFileStream file(path, fmOpenRead);
    LoadFromStream(file);
}

void TPicture::LoadFromStream(TStream& stream) {
    auto png = std::make_unique<TPngImage>();
    // Decoding finishes before graphic_ is replaced. If it raises, the picture keeps its former
    // graphic and OnChange is not called.
    png->LoadFromStream(stream);
    graphic_ = std::move(png);
    changed();
}

void TPicture::changed() {
    // Called after graphic_ has been replaced, so the handler already sees the new graphic through
    // the sender.
    if (OnChange) OnChange(this);
}
