// Headless backend of the pictures: bitmaps in plain memory, no fonts.
#include "Graphics.h"

#include <algorithm>

void TBitmap::allocate(int width, int height, TPixelFormat format) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    format_ = format;
    stride_ = (width_ * BytesPerPixel() + 3) & ~3;
    storage_.assign(static_cast<std::size_t>(stride_) * height_, 0);
    bits_ = storage_.empty() ? nullptr : storage_.data();
}

void TBitmap::release() {
    storage_.clear();
    storage_.shrink_to_fit();
    bits_ = nullptr;
    width_ = height_ = stride_ = 0;
}

void TCanvas::TextRect(const TRect&, const String&, TAlignment) {
    // No fonts without a window system: text is not drawn.
}
