/*
 * Turns a position within a range into a pixel length and paints the bar that far in one of four
 * directions. Each setter ends in Paint, which reads the fields afresh and keeps no layout between
 * calls. Paint stacks background, bar, peak and decoration in the buffer, later ones covering
 * earlier ones, then copies the result to the canvas.
 */
#include "ALProgressBar.h"

namespace {

// The bar length is (Position - Min) * extent / (Max - Min). With 64-bit operands the product
// and the difference can overflow for extreme values; 128 bits give the same truncated result
// wherever 64 bits suffice and the true one elsewhere.
__extension__ typedef __int128 Wide;

} // namespace

TALProgressBar::TALProgressBar(TComponent* owner)
    : TGraphicControl(owner),
      FBar(std::make_unique<TPngImage>()),
      FBackground(std::make_unique<TPngImage>()),
      FPeak(std::make_unique<TPngImage>()),
      FDecoration(std::make_unique<TPngImage>()),
      FBuffer(std::make_unique<TBitmap>()) {
    SetBounds(Left(), Top(), 200, 20);
    FBuffer->SetPixelFormat(pf24bit);
}

TALProgressBar::~TALProgressBar() = default;

void TALProgressBar::SetProgressDirection(TProgressDirection value) {
    FDirection = value;
    Paint();
}

void TALProgressBar::SetBackground(const TPngImage* value) {
    *FBackground = value ? *value : TPngImage();
    FBackground->RemoveTransparency();
    // The bounds must change before Paint, which takes its width and height from them. A null
    // value leaves an empty image, whose size the control then takes too.
    SetBounds(Left(), Top(), FBackground->Width(), FBackground->Height());
    Paint();
}

void TALProgressBar::SetBar(const TPngImage* value) {
    *FBar = value ? *value : TPngImage();
    FBar->RemoveTransparency();
    Paint();
}

void TALProgressBar::SetPeak(const TPngImage* value) {
    *FPeak = value ? *value : TPngImage();
    Paint();
}

void TALProgressBar::SetDecoration(const TPngImage* value) {
    *FDecoration = value ? *value : TPngImage();
    Paint();
}

void TALProgressBar::SetPeakX(std::int32_t value) {
    FPeakX = value;
    Paint();
}

void TALProgressBar::SetPeakY(std::int32_t value) {
    FPeakY = value;
    Paint();
}

void TALProgressBar::SetDecorX(std::int32_t value) {
    FDecorX = value;
    Paint();
}

void TALProgressBar::SetDecorY(std::int32_t value) {
    FDecorY = value;
    Paint();
}

void TALProgressBar::SetMin(std::int64_t value) {
    FMin = value;
    Paint();
}

void TALProgressBar::SetMax(std::int64_t value) {
    FMax = value;
    Paint();
}

void TALProgressBar::SetPosition(std::int64_t value) {
    FPosition = value;
    Paint();
}

void TALProgressBar::Paint() {
    const int W = Width();
    const int H = Height();
    FBuffer->SetSize(W, H);
    TCanvas* buffer = FBuffer->Canvas();

    buffer->Draw(0, 0, *FBackground);

    // Max > Min is also the only guard against dividing by zero.
    if (FPosition > FMin && FMax > FMin) {
        const bool horizontal = FDirection == pdLeftToRight || FDirection == pdRightToLeft;
        const int E = horizontal ? W : H;
        // With Min 0, Max 100 and an extent of 200 pixels, position 33 gives 33 * 200 / 100 = 66.
        // The fraction is dropped, so a small position can give 0 and an empty R.
        Wide filled = (Wide(FPosition) - FMin) * E / (Wide(FMax) - FMin);
        // A position above Max asks for too much: 150 in the range 0 to 100 gives 300 of 200
        // pixels, cut to 200. Cutting before the cast also keeps the value within int.
        if (filled > E) filled = E;
        const int F = static_cast<int>(filled);

        TRect R;
        switch (FDirection) {
        case pdLeftToRight: R = Rect(0, 0, F, H); break;
        case pdRightToLeft: R = Rect(W - F, 0, W, H); break;
        case pdTopToBottom: R = Rect(0, 0, W, F); break;
        default: R = Rect(0, H - F, W, H); break;
        }
        // The bar lies under the control in its own coordinates; only the part under R shows.
        buffer->CopyRect(R, *FBar, R);

        // The peak shows only strictly between the two ends, so a full bar has none.
        if (!FPeak->Empty() && FMin < FPosition && FPosition < FMax) {
            const int pw = FPeak->Width();
            const int ph = FPeak->Height();
            const int ox = FPeakX;
            const int oy = FPeakY;
            TRect P;
            switch (FDirection) {
            // Centred on the moving end along the bar and on the control across it, then shifted
            // by the offsets.
            case pdLeftToRight: P = Rect(F - pw / 2 + ox, (H - ph) / 2 + oy, F + pw / 2 + ox, (H + ph) / 2 + oy); break;
            case pdRightToLeft:
                P = Rect((W - F) - pw / 2 + ox, (H - ph) / 2 + oy, (W - F) + pw / 2 + ox, (H + ph) / 2 + oy);
                break;
            case pdTopToBottom: P = Rect((W - pw) / 2 + ox, F - ph / 2 + oy, (W + pw) / 2 + ox, F + ph / 2 + oy); break;
            default:
                P = Rect((W - pw) / 2 + ox, (H - F) - ph / 2 + oy, (W + pw) / 2 + ox, (H - F) + ph / 2 + oy);
                break;
            }
            // The image is scaled to P, which along the bar is twice the truncated half: a peak 9
            // pixels wide gets 8.
            buffer->StretchDraw(P, *FPeak);
        }
    }

    // Stands outside the range check, so the decoration shows on an empty bar too.
    if (!FDecoration->Empty()) buffer->Draw(FDecorX, FDecorY, *FDecoration);

    Canvas()->CopyRect(Rect(0, 0, W, H), *buffer, Rect(0, 0, W, H));
}
