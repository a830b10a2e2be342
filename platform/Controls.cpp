// Portable part of the controls: ownership, parents, painting into the window's surface, input.
// Timers are in the backend files.
#include "Controls.h"

#include <algorithm>

// ---- TComponent -------------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    // The owner deletes what is still in this list when it goes, so an owned component must come
    // from new unless it is destroyed before its owner.
    if (owner_) owner_->components_.push_back(this);
}

// Owned components go in reverse order of creation. The loop ends only because each one erases
// itself from components_ through the owner_ branch below.
TComponent::~TComponent() {
    // Each owned component takes itself out of the list as it goes.
    while (!components_.empty()) delete components_.back();
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

// ---- TControl ---------------------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
    if (parent_) parent_->removeControl(this);
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == parent_) return;
    if (parent_) parent_->removeControl(this);
    // Set before insertControl, which paints at once: Canvas finds its surface through Parent, so
    // the new parent must already be in place.
    parent_ = parent;
    if (parent_) parent_->insertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    // Compared after the clamp, so asking for width -5 on a control of width 0 changes nothing and
    // paints nothing.
    if (left == left_ && top == top_ && width == width_ && height == height_) return;
    const TRect old = BoundsRect();
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    // The old rectangle is painted after the fields have changed, so it shows what lay beneath the
    // control; Invalidate then paints the new place.
    if (parent_ && visible_) {
        parent_->PaintArea(old);
        Invalidate();
    }
}

void TControl::SetVisible(bool value) {
    if (value == visible_) return;
    visible_ = value;
    // Invalidate would do nothing once visible_ is false, so the parent is asked directly; its
    // paint skips hidden controls and uncovers what is behind.
    if (parent_) parent_->PaintArea(BoundsRect());
}

void TControl::SetEnabled(bool value) {
    if (value == enabled_) return;
    enabled_ = value;
    Invalidate();
}

void TControl::Invalidate() {
    if (parent_ && visible_) parent_->PaintArea(BoundsRect());
}

void TControl::BringToFront() {
    if (parent_) parent_->moveControl(this, true);
}

void TControl::SendToBack() {
    if (parent_) parent_->moveControl(this, false);
}

void TControl::HandleMouseDown(TMouseButton button, TShiftState shift, int x, int y) {
    if (button == mbLeft) clicked_ = true;
    MouseDown(button, shift, x, y);
}

// A click needs a left press on this control and a release inside it; a release outside only
// clears clicked_. Click runs before MouseUp, so OnClick comes before OnMouseUp.
void TControl::HandleMouseUp(TMouseButton button, TShiftState shift, int x, int y) {
    if (button == mbLeft && clicked_) {
        clicked_ = false;
        if (ClientRect().Contains({x, y})) Click();
    }
    MouseUp(button, shift, x, y);
}

void TControl::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
    if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TControl::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
    if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}

void TControl::MouseMove(TShiftState shift, int x, int y) {
    if (OnMouseMove) OnMouseMove(this, shift, x, y);
}

void TControl::Click() {
    if (OnClick) OnClick(this);
}

void TControl::MouseEnter() {
    if (OnMouseEnter) OnMouseEnter(this);
}

void TControl::MouseLeave() {
    if (OnMouseLeave) OnMouseLeave(this);
}

// ---- TGraphicControl --------------------------------------------------------------------------

TCanvas* TGraphicControl::Canvas() {
    TWinControl* parent = Parent();
    if (!parent) {
        canvas_.SetTarget(nullptr, {}, {});
        canvas_.OnChanged = nullptr;
        return &canvas_;
    }
    // Drawing is limited to the part of the control being repainted: bounds (10, 10, 60, 60) and a
    // paint clip of (0, 0, 30, 30) leave (10, 10, 30, 30).
    canvas_.SetTarget(parent->Surface(), {Left(), Top()}, BoundsRect().Intersect(parent->PaintClip()));
    if (!canvas_.OnChanged) canvas_.OnChanged = [this](const TRect& area) {
        // A paint outside the window's own repainting (a setter painting at once) is shown here;
        // the window shows its own repaints when they end.
        if (TWinControl* p = Parent(); p && !p->painting_) p->Present(area);
    };
    return &canvas_;
}

// ---- TWinControl ------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {
    surface_.SetPixelFormat(pf32bit);
}

TWinControl::~TWinControl() {
    // Stops repaints while the children go. They are deleted here, whoever owns them, because each
    // calls removeControl on this window, which needs controls_ to be alive; the base destructor
    // would be too late.
    destroying_ = true;
    while (!controls_.empty()) delete controls_.back();
}

// Index 0 is the control at the back and the last index the one in front; -1 means it is not a
// child.
int TWinControl::IndexOfControl(const TControl* control) const {
    const auto it = std::find(controls_.begin(), controls_.end(), control);
    return it == controls_.end() ? -1 : static_cast<int>(it - controls_.begin());
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
    // Worked out before the base call overwrites the size, and with the same clamp. A plain move
    // skips the new surface and the full repaint.
    const bool resized = std::max(width, 0) != Width() || std::max(height, 0) != Height();
    TControl::SetBounds(left, top, width, height);
    if (resized) {
        surface_.SetSize(Width(), Height());
        paintClip_ = ClientRect();
        PaintAll();
    }
}

// Fills the area with Color, then paints the visible controls that touch it from back to front, so
// that later ones cover earlier ones.
void TWinControl::PaintArea(const TRect& area) {
    if (destroying_) return;
    const TRect dirty = area.Intersect(ClientRect());
    if (dirty.IsEmpty()) return;

    // Puts the clip and the painting flag back on every way out, exceptions included, so that a
    // nested paint cannot leave its own clip to the outer one.
    struct Restore {
        TWinControl& window;
        TRect clip;
        bool painting;
        ~Restore() {
            window.paintClip_ = clip;
            window.painting_ = painting;
        }
    } restore{*this, paintClip_, painting_};
    paintClip_ = dirty;
    painting_ = true;

    for (int y = dirty.Top; y < dirty.Bottom; ++y)
        for (int x = dirty.Left; x < dirty.Right; ++x) surface_.PutPixel(x, y, Color);
    // A paint may move controls in the list (a click handler does not run here, but be safe).
    const std::vector<TControl*> order = controls_;
    for (TControl* control : order)
        if (control->Visible() && !control->BoundsRect().Intersect(dirty).IsEmpty()) control->Paint();

    // restore.painting is the flag as it was on entry; painting_ itself is true here. A nested
    // call therefore does not present.
    if (!restore.painting) Present(dirty);
}

void TWinControl::Present(const TRect&) {}

// Searches from the front. With allowDisabled false a disabled control is passed over, and an
// enabled one behind it can be found.
TControl* TWinControl::ControlAtPos(TPoint point, bool allowDisabled) const {
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        TControl* control = *it;
        if (control->Visible() && (allowDisabled || control->Enabled()) && control->BoundsRect().Contains(point))
            return control;
    }
    return nullptr;
}

TCursor TWinControl::CurrentCursor() const {
    const TControl* control = ControlAtPos(lastPoint_, false);
    return control ? control->Cursor : Cursor;
}

void TWinControl::setHover(TControl* control) {
    if (control == hover_) return;
    TControl* old = hover_;
    // Stored before the handlers run. If the leave handler removes the new control, removeControl
    // clears hover_ and the test below skips the enter call.
    hover_ = control;
    if (old) old->HandleMouseLeave();
    if (control && control == hover_) control->HandleMouseEnter();
}

void TWinControl::MouseMoveAt(int x, int y, TShiftState shift) {
    lastPoint_ = {x, y};
    setHover(ControlAtPos({x, y}, true));
    // Hovering counts disabled controls, but moves go to enabled ones or to the captured one.
    // Captured coordinates may be negative: x 40 on a control at Left 50 arrives as -10.
    TControl* target = capture_ ? capture_ : ControlAtPos({x, y}, false);
    if (target) target->HandleMouseMove(shift, x - target->Left(), y - target->Top());
}

void TWinControl::MouseDownAt(TMouseButton button, int x, int y, TShiftState shift) {
    lastPoint_ = {x, y};
    setHover(ControlAtPos({x, y}, true));
    // A disabled control gets no presses.
    TControl* target = capture_ ? capture_ : ControlAtPos({x, y}, false);
    if (!target) return;
    // The left press ties the mouse to this control until the left release, so the release reaches
    // it even when the pointer has moved off it.
    if (button == mbLeft && !capture_) {
        capture_ = target;
        CaptureChanged(true);
    }
    target->HandleMouseDown(button, shift, x - target->Left(), y - target->Top());
}

void TWinControl::MouseUpAt(TMouseButton button, int x, int y, TShiftState shift) {
    lastPoint_ = {x, y};
    TControl* target = capture_ ? capture_ : ControlAtPos({x, y}, false);
    // Capture ends before the release is handled, so a click handler already runs without it;
    // target was read first and still names the pressed control.
    if (button == mbLeft && capture_) {
        capture_ = nullptr;
        CaptureChanged(false);
    }
    if (target) target->HandleMouseUp(button, shift, x - target->Left(), y - target->Top());
}

void TWinControl::MouseExit() {
    // During a capture the hovered control stays as it is, even though the pointer has left the
    // window.
    if (!capture_) setHover(nullptr);
}

void TWinControl::insertControl(TControl* control) {
    controls_.push_back(control);
    if (control->Visible()) PaintArea(control->BoundsRect());
}

void TWinControl::removeControl(TControl* control) {
    // Taken out of the list before the repaint below, which must not paint a control that is being
    // destroyed. Clearing hover_ and capture_ keeps later mouse input from reaching it.
    controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
    if (hover_ == control) hover_ = nullptr;
    if (capture_ == control) {
        capture_ = nullptr;
        if (!destroying_) CaptureChanged(false);
    }
    if (!destroying_ && control->Visible()) PaintArea(control->BoundsRect());
}

// The other controls keep their order: with A, B, C, D, moving B to the front gives A, C, D, B,
// and moving C to the back gives C, A, B, D.
void TWinControl::moveControl(TControl* control, bool toFront) {
    const auto it = std::find(controls_.begin(), controls_.end(), control);
    if (it == controls_.end()) return;
    if (toFront)
        std::rotate(it, it + 1, controls_.end());
    else
        std::rotate(controls_.begin(), it, it + 1);
    if (control->Visible()) PaintArea(control->BoundsRect());
}

// ---- TImage -----------------------------------------------------------------------------------

TImage::TImage(TComponent* owner) : TGraphicControl(owner) {
    SetBounds(0, 0, 105, 105);  // the class library's default size
    picture_.OnChange = [this](TObject*) { PictureChanged(); };
}

void TImage::SetAutoSize(bool value) {
    autoSize_ = value;
    if (autoSize_) PictureChanged();
}

void TImage::PictureChanged() {
    const int width = picture_.Width();
    const int height = picture_.Height();
    // A 200 by 100 picture resizes a 105 by 105 image when autoSize_ is set. An empty picture
    // keeps the present size and only repaints.
    if (autoSize_ && width > 0 && height > 0 && (width != Width() || height != Height())) {
        SetBounds(Left(), Top(), width, height);  // repaints the old and the new area
        return;
    }
    Invalidate();
}

void TImage::Paint() {
    const TGraphic* graphic = picture_.Graphic();
    if (graphic && !graphic->Empty()) Canvas()->Draw(0, 0, *graphic);
}

// ---- TLabel, TPanel ---------------------------------------------------------------------------

void TLabel::SetCaption(const String& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    Invalidate();
}

void TLabel::Paint() {
    TCanvas* canvas = Canvas();
    // When transparent, the window's colour and the controls behind stay visible around the text.
    if (!Transparent) {
        canvas->Brush.Color = Color;
        canvas->FillRect(ClientRect());
    }
    canvas->Font = Font;
    canvas->TextRect(ClientRect(), caption_, Alignment);
}

void TPanel::SetCaption(const String& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    Invalidate();
}

void TPanel::Paint() {
    TCanvas* canvas = Canvas();
    canvas->Brush.Color = Color;
    canvas->FillRect(ClientRect());
    canvas->Font = Font;
    // A negative Font.Height gives the character height, so adding it centres one line: height 40
    // with -12 starts the text at 14.
    const int top = (Height() + Font.Height) / 2;
    canvas->TextRect(Rect(0, top, Width(), Height()), caption_, taCenter);
}

// ---- TTimer (portable part) -------------------------------------------------------------------

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

void TTimer::SetEnabled(bool value) {
    if (value == enabled_) return;
    enabled_ = value;
    update();
}

void TTimer::SetInterval(unsigned milliseconds) {
    if (milliseconds == interval_) return;
    interval_ = milliseconds;
    update();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
    onTimer_ = std::move(handler);
    // The new handler is not compared with the old one, so update runs on each call, unlike in the
    // two setters above.
    update();
}

void TTimer::Tick() {
    if (onTimer_) onTimer_(this);
}
