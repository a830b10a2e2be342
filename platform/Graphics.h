#pragma once
// Pictures and pixel buffers, as the class library has them: PNG images on libpng, bitmaps with a
// canvas that blends, stretches and copies rectangles, and a picture that tells its owner when it
// changes. Everything here is portable; on Windows a bitmap is a DIB section, so the system can
// draw text into it and blit it to a window.
#include "Classes.h"
#include "String.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

// Base of the class library's objects, so events can name their sender.
class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// 0x00BBGGRR, as a Win32 COLORREF.
using TColor = std::uint32_t;
constexpr TColor RGBColor(int r, int g, int b) {
    return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int ColorR(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int ColorG(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int ColorB(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
// The face colour of a default Windows theme; a fixed value here, not a system colour.
constexpr TColor clBtnFace = 0xF0F0F0;

struct TPoint {
    int X = 0;
    int Y = 0;
};

// Left and top inside, right and bottom outside.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
    TRect Offset(int dx, int dy) const { return {Left + dx, Top + dy, Right + dx, Bottom + dy}; }
    TRect Intersect(const TRect& other) const;
    friend bool operator==(const TRect&, const TRect&) = default;
};
inline TRect Rect(int left, int top, int right, int bottom) { return {left, top, right, bottom}; }
inline TRect Bounds(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

// One pixel with straight (not premultiplied) alpha.
struct TRGBA {
    std::uint8_t R = 0, G = 0, B = 0, A = 255;
    friend bool operator==(const TRGBA&, const TRGBA&) = default;
};

class TCanvas;

// Anything a canvas can draw and a picture can hold.
class TGraphic : public TObject {
public:
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual bool Empty() const { return Width() <= 0 || Height() <= 0; }
    // Whether drawing blends by a per-pixel alpha or a transparent colour.
    virtual bool Transparent() const = 0;
    // The pixel at (x, y), inside the graphic's size.
    virtual TRGBA PixelRGBA(int x, int y) const = 0;
    virtual std::unique_ptr<TGraphic> Clone() const = 0;
    virtual void LoadFromStream(TStream& stream) = 0;
    virtual void SaveToStream(TStream& stream) const = 0;
    void LoadFromFile(const String& path);
    void SaveToFile(const String& path) const;
};

enum TPixelFormat { pf8bit, pf24bit, pf32bit };

class TBitmap;

enum TFontQuality { fqDefault, fqAntialiased, fqClearType };

struct TFont {
    String Name = u"Tahoma";
    int Height = -11;  // negative: character height in pixels, as Win32 fonts take it
    TColor Color = clBlack;
    TFontQuality Quality = fqDefault;
};

struct TBrush {
    TColor Color = clWhite;
};

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// Draws into a bitmap. A control's canvas draws into its parent's surface, moved to the control's
// place and clipped to its bounds; coordinates are always the canvas's own.
class TCanvas {
public:
    TCanvas() = default;
    explicit TCanvas(TBitmap* target) : target_(target) {}

    // Re-aims the canvas: `origin` is where the canvas's (0, 0) lies in the target, `clip` the
    // part of the target it may touch (in target coordinates).
    void SetTarget(TBitmap* target, TPoint origin, const TRect& clip);
    TBitmap* Target() const { return target_; }
    // Called after every drawing operation with the changed area in target coordinates (a window
    // uses it to show what a control painted outside of the window's own painting).
    std::function<void(const TRect&)> OnChanged;

    TBrush Brush;
    TFont Font;

    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor color);
    void FillRect(const TRect& rect);
    // Draws the graphic at its own size, blending where it is transparent.
    void Draw(int x, int y, const TGraphic& graphic);
    // Draws the graphic scaled to `rect` (nearest pixel), blending where it is transparent.
    void StretchDraw(const TRect& rect, const TGraphic& graphic);
    // Copies `source` rectangle of another canvas to `dest`, scaled when the sizes differ, without
    // blending. Pixels outside the source's target are left alone.
    void CopyRect(const TRect& dest, const TCanvas& source, const TRect& sourceRect);
    // The same from a graphic: its pixels one for one (alpha ignored), scaled when sizes differ.
    void CopyRect(const TRect& dest, const TGraphic& source, const TRect& sourceRect);
    // Writes one line of text inside `rect`, aligned and vertically at its top, in Font. The
    // headless backend has no fonts and draws nothing.
    void TextRect(const TRect& rect, const String& text, TAlignment alignment = taLeftJustify);

#ifdef _WIN32
    // The target bitmap's device context, with the canvas's origin and clip not applied.
    HDC Handle() const;
#endif

private:
    TRect clipInTarget() const;
    void changed(const TRect& targetRect);

    TBitmap* target_ = nullptr;
    TPoint origin_{};
    TRect clip_{0, 0, 1 << 30, 1 << 30};
};

// A pixel buffer: 8 bits per pixel (grey levels), 24 (B, G, R) or 32 (B, G, R, A), rows top down,
// each row padded to 4 bytes as a Windows DIB.
class TBitmap : public TGraphic {
public:
    TBitmap();
    TBitmap(int width, int height, TPixelFormat format = pf24bit);
    ~TBitmap() override;
    TBitmap(const TBitmap& other);
    TBitmap& operator=(const TBitmap& other);

    int Width() const override { return width_; }
    int Height() const override { return height_; }
    bool Transparent() const override { return false; }
    TRGBA PixelRGBA(int x, int y) const override;
    std::unique_ptr<TGraphic> Clone() const override { return std::make_unique<TBitmap>(*this); }
    // A bitmap is stored and read as PNG.
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) const override;

    TPixelFormat PixelFormat() const { return format_; }
    // Changing the format converts the pixels (to grey levels for 8 bits).
    void SetPixelFormat(TPixelFormat format);
    // Resizing keeps the top-left part; new pixels are black (alpha 0 in 32 bits).
    void SetSize(int width, int height);
    void SetWidth(int width) { SetSize(width, height_); }
    void SetHeight(int height) { SetSize(width_, height); }

    std::uint8_t* ScanLine(int y);
    const std::uint8_t* ScanLine(int y) const;
    int BytesPerPixel() const;
    int Stride() const { return stride_; }

    TCanvas* Canvas() { return &canvas_; }
    const TCanvas* Canvas() const { return &canvas_; }

    TColor GetPixel(int x, int y) const;
    void PutPixel(int x, int y, TColor color, std::uint8_t alpha = 255);

#ifdef _WIN32
    HDC DC() const { return dc_; }
    HBITMAP Handle() const { return dib_; }
#endif

private:
    void allocate(int width, int height, TPixelFormat format);
    void release();

    int width_ = 0;
    int height_ = 0;
    TPixelFormat format_ = pf24bit;
    int stride_ = 0;
    std::uint8_t* bits_ = nullptr;
#ifdef _WIN32
    HDC dc_ = nullptr;
    HBITMAP dib_ = nullptr;
    HGDIOBJ oldBitmap_ = nullptr;
#else
    std::vector<std::uint8_t> storage_;
#endif
    TCanvas canvas_;
};

// PNG colour types, as the file format numbers them.
enum TPngColorType : std::uint8_t {
    COLOR_GRAYSCALE = 0,
    COLOR_RGB = 2,
    COLOR_PALETTE = 3,
    COLOR_GRAYSCALEALPHA = 4,
    COLOR_RGBALPHA = 6,
};

enum TPngTransparencyMode { ptmNone, ptmBit, ptmPartial };

// A PNG image on libpng. The pixels are held as the file has them, 8 bits per sample (16-bit files
// are reduced to 8 bits, packed 1/2/4-bit samples get one byte each): per row the colour bytes
// (grey: 1 per pixel, RGB: 3, palette: 1 index) and, for the types with alpha, a separate alpha
// row, as the class library's PNG image exposes them.
class TPngImage : public TGraphic {
public:
    TPngImage() = default;
    // A blank image (every byte 0) of the colour type and size.
    TPngImage(TPngColorType colorType, int width, int height);

    int Width() const override { return width_; }
    int Height() const override { return height_; }
    bool Transparent() const override { return TransparencyMode() != ptmNone; }
    TRGBA PixelRGBA(int x, int y) const override;
    std::unique_ptr<TGraphic> Clone() const override { return std::make_unique<TPngImage>(*this); }
    // Reads one PNG from the stream's position up to and including its IEND chunk, leaving the
    // stream just after it. Raises Exception when the data is not a valid PNG; the image is then
    // unchanged.
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) const override;

    void Assign(const TPngImage& source) { *this = source; }
    // Takes the pixels of a bitmap: 32 bits give RGB with alpha, 24 bits RGB, 8 bits grey.
    void Assign(const TBitmap& source);

    TPngColorType ColorType() const { return colorType_; }
    bool HasAlphaChannel() const { return colorType_ == COLOR_RGBALPHA || colorType_ == COLOR_GRAYSCALEALPHA; }
    TPngTransparencyMode TransparencyMode() const;
    // Bytes of colour per pixel in a scan line: 3 for RGB and RGB with alpha, 1 otherwise.
    int ColorBytesPerPixel() const;

    std::uint8_t* Scanline(int y);
    const std::uint8_t* Scanline(int y) const;
    // The alpha row, or null when the image has no alpha channel.
    std::uint8_t* AlphaScanline(int y);
    const std::uint8_t* AlphaScanline(int y) const;

    // Drops the alpha channel (RGB with alpha becomes RGB, grey with alpha grey) and any
    // transparent colour or palette transparency; the colours stay as they are.
    void RemoveTransparency();
    // Makes the image `width` × `height`, keeping its top-left part with its alpha; new pixels are
    // 0 (transparent where there is alpha).
    void Resize(int width, int height);

    void SetPixelRGBA(int x, int y, TRGBA pixel);  // RGB and RGB-with-alpha images only

    // Palette entries (palette images) and transparency, as read from the file.
    struct PaletteEntry {
        std::uint8_t R = 0, G = 0, B = 0;
    };
    std::vector<PaletteEntry> Palette;
    std::vector<std::uint8_t> PaletteAlpha;  // tRNS of a palette image
    bool HasTransparentColor = false;        // tRNS of a grey or RGB image
    std::uint16_t TransparentGrey = 0;
    std::uint16_t TransparentR = 0, TransparentG = 0, TransparentB = 0;

private:
    int width_ = 0;
    int height_ = 0;
    TPngColorType colorType_ = COLOR_RGB;
    std::vector<std::uint8_t> colour_;
    std::vector<std::uint8_t> alpha_;
};

// Holds one graphic (a PNG image or a bitmap, or nothing) and tells OnChange when it changes.
class TPicture : public TObject {
public:
    TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    TGraphic* Graphic() const { return graphic_.get(); }
    // A copy of `graphic` (nothing for null) becomes the picture's graphic.
    void SetGraphic(const TGraphic* graphic);
    // Copies another picture's graphic (nothing for null).
    void Assign(const TPicture* source);
    void Assign(const TGraphic& graphic) { SetGraphic(&graphic); }
    void Clear() { SetGraphic(nullptr); }

    int Width() const { return graphic_ ? graphic_->Width() : 0; }
    int Height() const { return graphic_ ? graphic_->Height() : 0; }

    // Reads a PNG file (the only format the launcher uses).
    void LoadFromFile(const String& path);
    void LoadFromStream(TStream& stream);

    TNotifyEvent OnChange;

private:
    void changed();

    std::unique_ptr<TGraphic> graphic_;
};
