/*
 * Switches a button between four pictures as the mouse and the enabled flag change, and plays each
 * picture's frames on a timer. Assigning a picture fires OnChange, which cuts it into frames
 * through preprocess. The mouse handlers and SetEnabled record the state and show its picture at
 * once; each tick then shows that state's current frame and moves the shared frame counter on.
 */
#include "ImgBtn.h"

#include "Exception.h"
#include "System.h"

TImgBtn::TImgBtn(TComponent* owner)
    : TImage(owner), FOverPict(new TPicture), FDownPict(new TPicture), FUpPict(new TPicture), FDisPict(new TPicture) {
    // One handler serves all four pictures and tells them apart by the sender.
    for (TPicture* picture : {FOverPict, FDownPict, FUpPict, FDisPict})
        picture->OnChange = [this](TObject* sender) { OnChange(sender); };
    // The qualifier is needed because this class's own methods of the same names hide the base's
    // events.
    TControl::OnMouseEnter = [this](TObject* sender) { OnMouseEnter(sender); };
    TControl::OnMouseLeave = [this](TObject* sender) { OnMouseLeave(sender); };
    FTimer = new TTimer(this);
    FTimer->SetEnabled(!DesignMode());
    FTimer->SetOnTimer([this](TObject* sender) { OnTimer(sender); });
}

TImgBtn::~TImgBtn() {
    // Stopped first, so that no tick can reach the frames and pictures freed below.
    FTimer->SetEnabled(false);
    freeFrames(FOverFrames);
    freeFrames(FDownFrames);
    freeFrames(FUpFrames);
    freeFrames(FDisFrames);
    delete FOverPict;
    delete FDownPict;
    delete FUpPict;
    delete FDisPict;
}

void TImgBtn::freeFrames(std::vector<TPicture*>& frames) {
    for (TPicture* frame : frames) delete frame;
    frames.clear();
}

void TImgBtn::SetEnabled(bool value) {
    if (value) {
        Picture()->Assign(FUpPict);
        FState = ibsUp;
    } else {
        Picture()->Assign(FDisPict);
        FState = ibsDisabled;
    }
    Invalidate();
    TImage::SetEnabled(value);
    FBtnEnabled = value;
}

void TImgBtn::SetFramesCount(unsigned value) {
    FFrame = 0;
    if (value != 0) {
        FFramesCount = value;
        // Frames cut for the old count stay in use until the next tick; showPicture wraps the
        // counter to the size of the list it is given.
        FPrepared = false;
    } else {
        FFramesCount = 1;
    }
}

void TImgBtn::SetInterval(unsigned value) {
    FInterval = value;
    FTimer->SetInterval(value);
}

void TImgBtn::preprocess(TPicture* picture, std::vector<TPicture*>& frames) {
    // Freed before the checks, so every early return leaves the list empty, which showPicture
    // takes as a sign to show the whole picture.
    freeFrames(frames);
    if (!picture) return;
    const int width = Width();
    const int height = Height();
    if (picture->Width() == width && picture->Height() == height) return;  // a still picture
    const auto* strip = dynamic_cast<const TPngImage*>(picture->Graphic());
    if (!strip) return;

    const std::int64_t stripHeight = static_cast<std::int64_t>(height) * FFramesCount;
    // The delta is XORed three colour bytes per pixel; a strip that has not three (palette or
    // grey) is refused like one of the wrong size rather than read past its rows.
    if (strip->Width() != width || strip->Height() != stripHeight || strip->ColorBytesPerPixel() != 3) {
        sys::MsgBox(String(u"Wymiarowości się nie zgadzają w \"") + Name + u"\".",
                    IntToStr(strip->Width()) + u"x" + IntToStr(strip->Height()) + u"; " + IntToStr(width) + u"x" +
                        IntToStr(stripHeight),
                    sys::ButtonsOk);
        return;
    }

    TPngImage frame(*strip);
    // Cuts the copy down to the strip's top band, which is frame 0 as it stands.
    frame.Resize(width, height);
    frames.push_back(new TPicture);
    frames.back()->Assign(frame);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (std::uint32_t k = 1; k < FFramesCount; ++k) {
        // Each frame starts as a copy of the one before, so the bands must be applied in ascending
        // order. The copy also brings the alpha along, since the loop below changes colour bytes
        // only.
        TPngImage next(*static_cast<const TPngImage*>(frames.back()->Graphic()));
        for (int y = 0; y < height; ++y) {
            std::uint8_t* target = next.Scanline(y);
            // Row y of band k: with a height of 30, row 5 of band 2 is strip row 65. A previous
            // byte 0x50 and a delta of 0x0F give 0x5F.
            const std::uint8_t* delta = strip->Scanline(static_cast<int>(static_cast<std::int64_t>(k) * height + y));
            for (std::size_t i = 0; i < rowBytes; ++i) target[i] ^= delta[i];
        }
        frames.push_back(new TPicture);
        frames.back()->Assign(next);
    }
}

void TImgBtn::OnChange(TObject* sender) {
    if (sender == FOverPict)
        preprocess(FOverPict, FOverFrames);
    else if (sender == FDownPict)
        preprocess(FDownPict, FDownFrames);
    else if (sender == FUpPict)
        preprocess(FUpPict, FUpFrames);
    else if (sender == FDisPict)
        preprocess(FDisPict, FDisFrames);
    else
        throw Exception(u"Invalid picture!");
}

// An empty list means a still picture. The modulo keeps the index valid when the list is shorter
// than the frame count.
void TImgBtn::showPicture(const std::vector<TPicture*>& frames, TPicture* whole) {
    if (frames.empty())
        Picture()->Assign(whole);
    else
        Picture()->Assign(frames[FFrame % frames.size()]);
}

void TImgBtn::showState() {
    switch (FState) {
    case ibsDisabled: showPicture(FDisFrames, FDisPict); break;
    case ibsDown: showPicture(FDownFrames, FDownPict); break;
    case ibsOver: showPicture(FOverFrames, FOverPict); break;
    case ibsUp: showPicture(FUpFrames, FUpPict); break;
    }
}

void TImgBtn::OnTimer(TObject*) {
    if (!FPrepared) {
        // Set first: a mismatch message runs a modal loop in which the timer ticks again.
        FPrepared = true;
        preprocess(FOverPict, FOverFrames);
        preprocess(FDownPict, FDownFrames);
        preprocess(FUpPict, FUpFrames);
        preprocess(FDisPict, FDisFrames);
    }
    showState();
    // Advanced after showing, so a restart begins with frame 0; with 4 frames, 3 is followed by 0.
    // SetFramesCount never stores 0, so the modulo has a valid divisor.
    FFrame = (FFrame + 1) % FFramesCount;
}

void TImgBtn::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
    if (button == mbLeft && Enabled()) {
        showPicture(FDownFrames, FDownPict);
        // While this is set, the enter and leave handlers do nothing, so the pressed look stays
        // when the pointer moves off the button.
        FPressed = true;
        FState = ibsDown;
    }
    TImage::MouseDown(button, shift, x, y);
}

void TImgBtn::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
    if (button == mbLeft && Enabled()) {
        showPicture(FUpFrames, FUpPict);
        FState = ibsUp;
    }
    // Cleared outside the check, so a button disabled while held down does not stay pressed and
    // ignore hovering once it is enabled again.
    FPressed = false;
    TImage::MouseUp(button, shift, x, y);
}

void TImgBtn::OnMouseEnter(TObject*) {
    if (Enabled() && !FPressed) {
        showPicture(FOverFrames, FOverPict);
        FState = ibsOver;
    }
}

void TImgBtn::OnMouseLeave(TObject*) {
    if (Enabled() && !FPressed) {
        showPicture(FUpFrames, FUpPict);
        FState = ibsUp;
    }
}
