#pragma once
// A windowless progress bar drawn from PNG images: a background, a bar revealed in proportion to
// the position, a peak riding on the bar's moving end and a decoration on top. Every setter stores
// its value and repaints at once; nothing is clamped or validated (Min may exceed Max, Position
// may lie outside them), so the painting guards every case itself.
#include "Controls.h"

#include <cstdint>
#include <memory>

enum TProgressDirection : std::int32_t {
    pdLeftToRight = 0,
    pdRightToLeft = 1,
    pdBottomToTop = 2,
    pdTopToBottom = 3,
};

class TALProgressBar : public TGraphicControl {
public:
    // 200 × 20, Min 0, Max 100, Position 0, left to right, four empty images.
    explicit TALProgressBar(TComponent* owner);
    ~TALProgressBar() override;

    TProgressDirection Direction() const { return FDirection; }
    // The images are the owned objects themselves; writing them in place (as a stored design
    // does) keeps their transparency and does not resize the control.
    TPngImage* Background() const { return FBackground.get(); }
    TPngImage* Bar() const { return FBar.get(); }
    TPngImage* Decoration() const { return FDecoration.get(); }
    TPngImage* Peak() const { return FPeak.get(); }
    int DecorationOffsetX() const { return FDecorX; }
    int DecorationOffsetY() const { return FDecorY; }
    int PeakOffsetX() const { return FPeakX; }
    int PeakOffsetY() const { return FPeakY; }
    std::int64_t Min() const { return FMin; }
    std::int64_t Max() const { return FMax; }
    std::int64_t Position() const { return FPosition; }

    void SetProgressDirection(TProgressDirection value);
    // Copies the image without its transparency and takes its size.
    void SetBackground(const TPngImage* value);
    // Copies the image without its transparency.
    void SetBar(const TPngImage* value);
    // Copy the image with its transparency.
    void SetPeak(const TPngImage* value);
    void SetDecoration(const TPngImage* value);
    void SetPeakX(std::int32_t value);
    void SetPeakY(std::int32_t value);
    void SetDecorX(std::int32_t value);
    void SetDecorY(std::int32_t value);
    void SetMin(std::int64_t value);
    void SetMax(std::int64_t value);
    void SetPosition(std::int64_t value);

    // Composes the whole control off screen, then copies it to the canvas in one block.
    void Paint() override;

private:
    std::unique_ptr<TPngImage> FBar;
    std::unique_ptr<TPngImage> FBackground;
    std::unique_ptr<TPngImage> FPeak;
    std::unique_ptr<TPngImage> FDecoration;
    // Not cleared between paints: what the background leaves uncovered keeps the previous paint.
    std::unique_ptr<TBitmap> FBuffer;
    std::int32_t FPeakX = 0;
    std::int32_t FPeakY = 0;
    std::int32_t FDecorX = 0;
    std::int32_t FDecorY = 0;
    std::int64_t FPosition = 0;
    std::int64_t FMin = 0;
    std::int64_t FMax = 100;
    TProgressDirection FDirection = pdLeftToRight;
};
