#pragma once
// Components and controls, as the class library has them. Controls have no windows of their own:
// each paints into the surface of the window that is its parent (a TWinControl), in the order of
// the window's control list, and the window shows that surface. Input arrives at the window, which
// hands it to the control under the pointer with the class library's rules (capture on a left
// press, a click on a release inside, enter and leave as the pointer moves).
#include "Graphics.h"

#include <functional>
#include <vector>

// Owns the components created with it as owner and frees them, last first, when it is freed.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)); }

    String Name;

    // True inside a visual designer, which this library has not.
    bool DesignMode() const { return false; }

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = unsigned;
enum : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TMouseEvent = std::function<void(TObject* sender, TMouseButton button, TShiftState shift, int x, int y)>;
using TMouseMoveEvent = std::function<void(TObject* sender, TShiftState shift, int x, int y)>;

enum TCursor { crDefault, crHandPoint };

class TWinControl;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* owner);
    ~TControl() override;

    TWinControl* Parent() const { return parent_; }
    // Moves the control to the end of the new parent's control list (null: no parent).
    virtual void SetParent(TWinControl* parent);

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetLeft(int left) { SetBounds(left, top_, width_, height_); }
    void SetTop(int top) { SetBounds(left_, top, width_, height_); }
    void SetWidth(int width) { SetBounds(left_, top_, width, height_); }
    void SetHeight(int height) { SetBounds(left_, top_, width_, height); }
    // Moves and sizes the control; the parent repaints both the old and the new area.
    virtual void SetBounds(int left, int top, int width, int height);
    TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
    TRect ClientRect() const { return Bounds(0, 0, width_, height_); }

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool value);
    virtual bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool value);

    int Tag = 0;
    TCursor Cursor = crDefault;

    TNotifyEvent OnClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;

    // Repaints the control's area of the parent's surface: what lies below, then the control.
    virtual void Invalidate();
    void Repaint() { Invalidate(); }
    // Moves the control to the end (front) or the start (back) of its parent's control list.
    void BringToFront();
    void SendToBack();

    // Draws the control; called by the parent whenever its area is repainted.
    virtual void Paint() {}

    // Input from the parent window, in the control's own coordinates. A left press captures the
    // mouse and marks the control as clicked; the release of the left button inside the control
    // then fires Click before MouseUp runs.
    void HandleMouseDown(TMouseButton button, TShiftState shift, int x, int y);
    void HandleMouseUp(TMouseButton button, TShiftState shift, int x, int y);
    void HandleMouseMove(TShiftState shift, int x, int y) { MouseMove(shift, x, y); }
    void HandleMouseEnter() { MouseEnter(); }
    void HandleMouseLeave() { MouseLeave(); }

protected:
    virtual void MouseDown(TMouseButton button, TShiftState shift, int x, int y);
    virtual void MouseUp(TMouseButton button, TShiftState shift, int x, int y);
    virtual void MouseMove(TShiftState shift, int x, int y);
    virtual void Click();
    // Fire OnMouseEnter and OnMouseLeave.
    virtual void MouseEnter();
    virtual void MouseLeave();

private:
    TWinControl* parent_ = nullptr;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool visible_ = true;
    bool enabled_ = true;
    bool clicked_ = false;
};

// A control that draws on its parent's surface through Canvas.
class TGraphicControl : public TControl {
public:
    explicit TGraphicControl(TComponent* owner) : TControl(owner) {}

    // Aimed at the parent's surface, moved to the control and clipped to it (and, while the
    // parent repaints an area, to that area). Without a parent it draws nowhere.
    TCanvas* Canvas();

private:
    TCanvas canvas_;
};

// A control with a surface that its child controls paint into: the window. Controls are painted
// in list order, so later controls lie on top.
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    // Frees the child controls, last first, before the owned components.
    ~TWinControl() override;

    int ControlCount() const { return static_cast<int>(controls_.size()); }
    TControl* Controls(int index) const { return controls_.at(static_cast<std::size_t>(index)); }
    int IndexOfControl(const TControl* control) const;

    void SetBounds(int left, int top, int width, int height) override;

    TColor Color = clBtnFace;

    // The window's picture: 32 bits per pixel, the client size.
    TBitmap* Surface() { return &surface_; }
    const TBitmap* Surface() const { return &surface_; }
    // Redraws `area` (client coordinates): the window colour, then every visible child that meets
    // it, clipped to it. Then shows it.
    void PaintArea(const TRect& area);
    void PaintAll() { PaintArea(ClientRect()); }
    // The clip of child canvases while an area is repainted (the client rectangle otherwise).
    const TRect& PaintClip() const { return paintClip_; }
    // Shows an area of the surface on the screen; headless windows have no screen.
    virtual void Present(const TRect& area);

    // The topmost visible child at `point` (client coordinates); disabled ones only when asked.
    TControl* ControlAtPos(TPoint point, bool allowDisabled) const;
    TControl* HoverControl() const { return hover_; }
    TControl* CaptureControl() const { return capture_; }
    TCursor CurrentCursor() const;

    // Input in client coordinates, from the backend or a test.
    void MouseMoveAt(int x, int y, TShiftState shift = 0);
    void MouseDownAt(TMouseButton button, int x, int y, TShiftState shift = 0);
    void MouseUpAt(TMouseButton button, int x, int y, TShiftState shift = 0);
    // The pointer left the window.
    void MouseExit();

protected:
    // Mouse capture starts and ends (the Win32 window captures the system's mouse then).
    virtual void CaptureChanged(bool /*captured*/) {}

private:
    friend class TControl;
    friend class TGraphicControl;
    void insertControl(TControl* control);
    void removeControl(TControl* control);
    void moveControl(TControl* control, bool toFront);
    void setHover(TControl* control);

    std::vector<TControl*> controls_;
    TBitmap surface_;
    TRect paintClip_{};
    TControl* hover_ = nullptr;
    TControl* capture_ = nullptr;
    TPoint lastPoint_{-1, -1};
    bool painting_ = false;
    bool destroying_ = false;
};

// Shows a picture; with AutoSize it takes the picture's size whenever the picture changes.
class TImage : public TGraphicControl {
public:
    explicit TImage(TComponent* owner);

    TPicture* Picture() { return &picture_; }
    // Copies the picture.
    void SetPicture(const TPicture* picture) { picture_.Assign(picture); }
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);

    // Draws the picture at its own size from the top-left corner, blending by its alpha.
    void Paint() override;

protected:
    virtual void PictureChanged();

private:
    TPicture picture_;
    bool autoSize_ = false;
};

enum TBiDiMode { bdLeftToRight, bdRightToLeft };

// One line of text, of a fixed size, over whatever lies below it unless it is opaque.
class TLabel : public TGraphicControl {
public:
    explicit TLabel(TComponent* owner) : TGraphicControl(owner) {}

    const String& Caption() const { return caption_; }
    void SetCaption(const String& caption);

    TFont Font;
    TAlignment Alignment = taLeftJustify;
    TBiDiMode BiDiMode = bdLeftToRight;
    bool Transparent = true;
    TColor Color = clBtnFace;

    void Paint() override;

private:
    String caption_;
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A plain area of one colour with a centred caption.
class TPanel : public TGraphicControl {
public:
    explicit TPanel(TComponent* owner) : TGraphicControl(owner) {}

    const String& Caption() const { return caption_; }
    void SetCaption(const String& caption);
    TColor Color = clBtnFace;
    TBevelCut BevelOuter = bvRaised;
    TFont Font;

    void Paint() override;

private:
    String caption_;
};

// Calls OnTimer every Interval milliseconds from the main thread's loop while it is enabled, the
// interval is not 0 and OnTimer is set.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    unsigned Interval() const { return interval_; }
    void SetInterval(unsigned milliseconds);
    void SetOnTimer(TNotifyEvent handler);
    // Whether the timer is counting: enabled, a non-zero interval and a handler.
    bool Active() const { return active_; }

    // Runs OnTimer once, as a tick does.
    void Tick();

private:
    void update();

    bool enabled_ = true;
    unsigned interval_ = 1000;
    TNotifyEvent onTimer_;
    bool active_ = false;
    std::uintptr_t handle_ = 0;  // the backend's timer
};

// Runs the ticks of the headless backend's timers that are due (the Win32 backend's timers tick
// from the window message loop). Main thread only.
void ProcessTimers();
