// Components and controls: ownership, painting order into the window's surface, input routing.
#include "Forms.h"
#include "SkinFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its destruction into a shared log.
class Tracked : public TComponent {
public:
    // The log is held by reference and must outlive the component, including one that is freed by
    // its owner.
    Tracked(TComponent* owner, std::vector<std::string>& log, std::string name)
        : TComponent(owner), log_(log), name_(std::move(name)) {}
    // This body runs before the base class destructor, which frees the owned components, so an
    // owner's name is logged ahead of theirs.
    ~Tracked() override { log_.push_back(name_); }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

} // namespace

TEST(Component, OwnerFreesItsComponentsLastFirst) {
    std::vector<std::string> log;
    auto* owner = new TComponent(nullptr);
    new Tracked(owner, log, "a");
    auto* b = new Tracked(owner, log, "b");
    // Owned by b, not by owner, so the count below is 3 and not 4.
    new Tracked(b, log, "b.1");
    new Tracked(owner, log, "c");
    EXPECT_EQ(owner->ComponentCount(), 3);

    auto* early = new Tracked(owner, log, "freed early");
    // If the pointer stayed in the owner's list, deleting the owner later would free it a second
    // time.
    delete early;
    EXPECT_EQ(owner->ComponentCount(), 3) << "a freed component leaves its owner's list";

    delete owner;
    // Direct components go in reverse order of creation; b.1 follows b because b's own destruction
    // frees it.
    EXPECT_EQ(log, (std::vector<std::string>{"freed early", "c", "b", "b.1", "a"}));
}

TEST(Controls, LaterControlsPaintOnTopAndRepaintsRestoreWhatIsBelow) {
    TForm form(nullptr);
    form.Color = RGBColor(1, 1, 1);
    form.SetClientSize(40, 30);
    auto* back = new TImage(&form);
    back->SetParent(&form);
    back->SetAutoSize(true);
    back->Picture()->Assign(SolidPng(40, 30, TRGBA{0, 0, 100, 255}));
    EXPECT_EQ(back->BoundsRect(), Bounds(0, 0, 40, 30)) << "auto size";

    auto* front = new TImage(&form);
    front->SetParent(&form);
    front->SetBounds(10, 10, 10, 10);
    front->Picture()->Assign(SolidPng(10, 10, TRGBA{200, 0, 0, 128}, COLOR_RGBALPHA));
    // Alpha 128 is about half: red 200 * 128 / 255 gives 100, and blue 100 * 127 / 255 gives 50. A
    // second blend over this result would give roughly (150, 0, 25).
    const TColor blended = RGBColor(100, 0, 50);
    // No messages are pumped between a change and this read, so the surface has to be up to date
    // as soon as it is asked for.
    EXPECT_EQ(form.Surface()->GetPixel(15, 15), blended) << "blended over the image below, once";
    front->Invalidate();
    front->Invalidate();
    EXPECT_EQ(form.Surface()->GetPixel(15, 15), blended) << "repainting does not blend twice";

    // The back image is opaque and fills the form, so nothing of the front one shows once it lies
    // beneath.
    front->SendToBack();
    EXPECT_EQ(form.Surface()->GetPixel(15, 15), RGBColor(0, 0, 100));
    front->BringToFront();
    EXPECT_EQ(form.Surface()->GetPixel(15, 15), blended);

    // The image now covers x 25 to 34, which uncovers the pixel at 15 and covers the one at 30.
    front->SetLeft(25);
    EXPECT_EQ(form.Surface()->GetPixel(15, 15), RGBColor(0, 0, 100)) << "the old place is repainted";
    EXPECT_EQ(form.Surface()->GetPixel(30, 15), blended);

    front->SetVisible(false);
    EXPECT_EQ(form.Surface()->GetPixel(30, 15), RGBColor(0, 0, 100));
    // Deleting a control directly must also detach it from its parent, or the next paint would use
    // freed memory. The hidden front image still counts as a control.
    delete back;
    EXPECT_EQ(form.Surface()->GetPixel(5, 5), RGBColor(1, 1, 1)) << "a freed control leaves the window";
    EXPECT_EQ(form.ControlCount(), 1);
}

TEST(Controls, InputGoesToTheTopmostEnabledControl) {
    TForm form(nullptr);
    form.SetClientSize(50, 50);
    auto* under = new TImage(&form);
    under->SetParent(&form);
    under->SetBounds(0, 0, 50, 50);
    auto* over = new TImage(&form);
    over->SetParent(&form);
    over->SetBounds(10, 10, 10, 10);
    over->Cursor = crHandPoint;
    std::vector<std::string> events;
    // Builds a handler that logs a fixed name. The name is captured by value because the parameter
    // is gone by the time the handler runs.
    const auto record = [&](const char* name) { return [&events, name](TObject*) { events.emplace_back(name); }; };
    under->OnClick = record("under click");
    over->OnClick = record("over click");
    over->OnMouseEnter = record("over enter");
    over->OnMouseLeave = record("over leave");
    over->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, int x, int y) {
        events.push_back("over up " + std::to_string(x) + "," + std::to_string(y));
    };

    form.MouseMoveAt(12, 12);
    EXPECT_EQ(form.CurrentCursor(), crHandPoint);
    form.MouseDownAt(mbLeft, 12, 12);
    form.MouseUpAt(mbLeft, 13, 14);
    // Coordinates reach the handler relative to the control: releasing at (13, 14) over a control
    // placed at (10, 10) gives 3,4.
    EXPECT_EQ(events, (std::vector<std::string>{"over enter", "over click", "over up 3,4"})) << "click before MouseUp";

    events.clear();
    over->SetEnabled(false);
    // The mouse has not moved since the control was disabled, so the cursor must follow the
    // current state and not one remembered from the last move.
    EXPECT_EQ(form.CurrentCursor(), crDefault) << "a disabled control's cursor does not apply";
    form.MouseDownAt(mbLeft, 12, 12);
    form.MouseUpAt(mbLeft, 12, 12);
    // The disabled control's OnMouseUp stays silent too, or "over up" would be in the list.
    EXPECT_EQ(events, (std::vector<std::string>{"under click"})) << "presses pass a disabled control";

    events.clear();
    form.MouseMoveAt(40, 40);
    EXPECT_EQ(events, (std::vector<std::string>{"over leave"})) << "enter and leave reach disabled controls";
}

TEST(Controls, LabelCaptionRepaintsOverTheBackground) {
    TForm form(nullptr);
    form.SetClientSize(30, 20);
    auto* label = new TLabel(&form);
    label->SetParent(&form);
    label->SetBounds(0, 0, 30, 20);
    label->Transparent = false;
    label->Color = RGBColor(7, 8, 9);
    label->SetCaption(u"Loading...");
    EXPECT_EQ(label->Caption(), u"Loading...");
    // The last pixel of the 30 by 20 bounds: with Transparent off, the label's colour fills the
    // whole rectangle.
    EXPECT_EQ(form.Surface()->GetPixel(29, 19), RGBColor(7, 8, 9));
    // Tag must hold negative values, as the launcher's status line uses -4 for a download that
    // stopped on an error.
    label->Tag = -4;
    EXPECT_EQ(label->Tag, -4);
}

TEST(Timer, RunsOnlyWhenEnabledWithAnIntervalAndAHandler) {
    TTimer timer(nullptr);
    EXPECT_FALSE(timer.Active()) << "no handler";
    int ticks = 0;
    timer.SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++ticks;
    });
    // Setting a handler is enough to start it, so a new timer is already enabled and has an
    // interval above zero.
    EXPECT_TRUE(timer.Active());
    // An interval of 0 only pauses the timer; the handler stays, and a new interval starts it
    // again.
    timer.SetInterval(0);
    EXPECT_FALSE(timer.Active());
    timer.SetInterval(30);
    EXPECT_TRUE(timer.Active());
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Active());
    // A direct call runs the handler even while the timer is disabled. The count of 1 comes from
    // this call alone, so the test doesn't depend on real time.
    timer.Tick();
    EXPECT_EQ(ticks, 1);
}

TEST(Timer, IsFreedWithItsOwner) {
    auto* owner = new TComponent(nullptr);
    auto* timer = new TTimer(owner);
    // The handler is what makes the timer run; without it there would be nothing to stop on
    // destruction.
    timer->SetOnTimer([](TObject*) {});
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;  // must stop the running timer before it is gone (ASan would see a late tick)
    ProcessTimers();
}
