#pragma once
// The skinned window's button: an image control that shows one of four pictures (normal, hover,
// pressed, disabled) and can animate each from a frame strip. A strip is a PNG as wide as the
// button and FramesCount times as high; band 0 is frame 0 and every later band holds the colour
// bytes of its frame XORed with those of the frame before (the alpha of band 0 serves all frames).
// The frames are cut once and kept, so a timer tick only shows a ready picture.
//
// Frames are cut against the button's size at that moment, so a design gives the bounds and
// FramesCount before the pictures. SetEnabled shows a whole strip (AutoSize then makes the button
// as tall as the strip) until the next tick shows a frame; if that tick is the first one, the lazy
// cut sees the strip at the button's size and keeps it as a still picture. A window that may
// enable an animated button early cuts the frames first with one OnTimer call.
#include "Controls.h"

#include <cstdint>
#include <vector>

enum TImgBtnState { ibsDisabled = 0, ibsDown = 1, ibsOver = 2, ibsUp = 3 };

class TImgBtn : public TImage {
public:
    explicit TImgBtn(TComponent* owner);
    ~TImgBtn() override;

    // The button's own enabled flag.
    bool Enabled() const override { return FBtnEnabled; }
    // Shows the whole normal (true) or disabled (false) picture, then enables or disables.
    void SetEnabled(bool value) override;

    unsigned FramesCount() const { return FFramesCount; }
    // Restarts at frame 0 and has the frames cut again at the next tick; 0 is taken as 1.
    void SetFramesCount(unsigned value);
    unsigned Interval() const { return FInterval; }
    // Milliseconds between ticks; 0 stops the timer.
    void SetInterval(unsigned value);

    TPicture* OverPict() const { return FOverPict; }
    TPicture* DownPict() const { return FDownPict; }
    TPicture* UpPict() const { return FUpPict; }
    TPicture* DisPict() const { return FDisPict; }
    // Copy the picture; its change re-cuts its frames.
    void SetOverPict(const TPicture* value) { FOverPict->Assign(value); }
    void SetDownPict(const TPicture* value) { FDownPict->Assign(value); }
    void SetUpPict(const TPicture* value) { FUpPict->Assign(value); }
    void SetDisPict(const TPicture* value) { FDisPict->Assign(value); }

    TImgBtnState State() const { return FState; }
    bool Pressed() const { return FPressed; }
    unsigned Frame() const { return FFrame; }
    TTimer* Timer() const { return FTimer; }
    // The frames cut from each picture (empty for a still picture).
    const std::vector<TPicture*>& OverFrames() const { return FOverFrames; }
    const std::vector<TPicture*>& DownFrames() const { return FDownFrames; }
    const std::vector<TPicture*>& UpFrames() const { return FUpFrames; }
    const std::vector<TPicture*>& DisFrames() const { return FDisFrames; }

    // Cuts `picture` into `frames`: nothing for a picture of the button's size or one that is not
    // a PNG; a strip of the right size and format into FramesCount frames; any other PNG is
    // reported in a message box and left without frames.
    void preprocess(TPicture* picture, std::vector<TPicture*>& frames);

    // The four pictures' change handler; any other sender raises "Invalid picture!".
    void OnChange(TObject* sender);
    void OnMouseEnter(TObject* sender);
    void OnMouseLeave(TObject* sender);
    // Cuts the frames when they are due, shows the current state's picture, advances the frame.
    void OnTimer(TObject* sender);

protected:
    void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
    void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;

private:
    void showState();
    void showPicture(const std::vector<TPicture*>& frames, TPicture* whole);
    static void freeFrames(std::vector<TPicture*>& frames);

    TPicture* FOverPict;
    TPicture* FDownPict;
    TPicture* FUpPict;
    TPicture* FDisPict;
    bool FPressed = false;
    bool FBtnEnabled = true;
    bool FPrepared = false;
    TTimer* FTimer = nullptr;
    std::uint32_t FFramesCount = 1;
    std::uint32_t FFrame = 0;
    std::uint32_t FInterval = 1000;
    std::vector<TPicture*> FOverFrames;
    std::vector<TPicture*> FDownFrames;
    std::vector<TPicture*> FUpFrames;
    std::vector<TPicture*> FDisFrames;
    TImgBtnState FState = ibsUp;
};
