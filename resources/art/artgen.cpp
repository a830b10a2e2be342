// Turns the PNG files that rsvg-convert renders from our SVG sources into the launcher's artwork:
//
//   artgen finish <raw dir> <out dir> <name>...
//       8-bit RGB with alpha; a pure white pixel becomes 254,254,254, since the foreground
//       window shows pure white as see-through.
//   artgen strip <raw dir> <out dir> <frames> <out name> <low name> <high name> [...]
//       a pulse of <frames> frames between two renderings that differ in colour only (the alpha is
//       the low one's), written as a delta strip: band 0 is frame 0, band k holds the colour bytes
//       of frame k XOR frame k - 1.
//   artgen preview <art dir> <overlay png> <out png> <language base>
//       the whole skin: the window image with every visible control in its place, painted by the
//       real controls, over a backdrop that shows the soft edges.
#include "ALProgressBar.h"
#include "Exception.h"
#include "Forms.h"
#include "ImgBtn.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

String Path(const std::string& folder, const std::string& name) {
    return String::FromUtf8(folder + "/" + name);
}

TPngImage Load(const String& path) {
    TPngImage image;
    image.LoadFromFile(path);
    return image;
}

// Every output is RGB with alpha, whatever rsvg-convert chose.
TPngImage ToRgba(const TPngImage& source) {
    if (source.ColorType() == COLOR_RGBALPHA) return source;
    TPngImage image(COLOR_RGBALPHA, source.Width(), source.Height());
    for (int y = 0; y < source.Height(); ++y)
        for (int x = 0; x < source.Width(); ++x) image.SetPixelRGBA(x, y, source.PixelRGBA(x, y));
    return image;
}

void AvoidKeyColour(TPngImage& image) {
    for (int y = 0; y < image.Height(); ++y) {
        std::uint8_t* row = image.Scanline(y);
        for (int x = 0; x < image.Width(); ++x) {
            std::uint8_t* p = row + x * 3;
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) p[0] = p[1] = p[2] = 254;
        }
    }
}

int Finish(const std::string& raw, const std::string& out, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        TPngImage image = ToRgba(Load(Path(raw, name)));
        AvoidKeyColour(image);
        image.SaveToFile(Path(out, name));
    }
    return 0;
}

TPngImage Strip(const TPngImage& low, const TPngImage& high, int count) {
    const int w = low.Width();
    const int h = low.Height();
    if (high.Width() != w || high.Height() != h) throw Exception(u"the two renderings differ in size");
    TPngImage strip(COLOR_RGBALPHA, w, h * count);
    TPngImage previous(COLOR_RGBALPHA, w, h);
    for (int k = 0; k < count; ++k) {
        // One smooth breath per loop: 0 at frame 0, 1 halfway, back to 0.
        const double t = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / count);
        TPngImage frame(COLOR_RGBALPHA, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const TRGBA a = low.PixelRGBA(x, y);
                const TRGBA b = high.PixelRGBA(x, y);
                const auto mix = [t](int p, int q) { return static_cast<std::uint8_t>(std::lround(p + (q - p) * t)); };
                // Colour under full transparency is never seen; zero keeps the deltas small.
                const TRGBA c = a.A == 0 ? TRGBA{0, 0, 0, 0} : TRGBA{mix(a.R, b.R), mix(a.G, b.G), mix(a.B, b.B), a.A};
                frame.SetPixelRGBA(x, y, c);
            }
        AvoidKeyColour(frame);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                TRGBA c = frame.PixelRGBA(x, y);
                if (k > 0) {
                    const TRGBA before = previous.PixelRGBA(x, y);
                    c.R ^= before.R;
                    c.G ^= before.G;
                    c.B ^= before.B;
                    c.A = low.PixelRGBA(x, y).A;  // never read; the same as band 0 packs well
                }
                strip.SetPixelRGBA(x, k * h + y, c);
            }
        previous = frame;
    }
    return strip;
}

int Strips(const std::string& raw, const std::string& out, int count, const std::vector<std::string>& names) {
    if (count < 1 || names.size() % 3 != 0) throw Exception(u"strip: <frames> then triples of names");
    for (std::size_t i = 0; i < names.size(); i += 3) {
        const TPngImage low = ToRgba(Load(Path(raw, names[i + 1])));
        const TPngImage high = ToRgba(Load(Path(raw, names[i + 2])));
        Strip(low, high, count).SaveToFile(Path(out, names[i]));
    }
    return 0;
}

// A control of the layout, moved by the preview's margin.
template <class T>
T* Place(TForm& form, int left, int top, int width, int height) {
    constexpr int margin = 40;
    auto* control = new T(&form);
    control->SetParent(&form);
    control->SetBounds(left + margin, top + margin, width, height);
    return control;
}

TImgBtn* Button(TForm& form, const std::string& art, int left, int top, int width, int height, const std::string& face) {
    auto* button = Place<TImgBtn>(form, left, top, width, height);
    button->SetAutoSize(true);
    const TPngImage up = Load(Path(art, face));
    button->UpPict()->Assign(up);
    button->Picture()->Assign(up);
    return button;
}

int Preview(const std::string& art, const std::string& overlay, const std::string& out, int base) {
    TForm form(nullptr);
    form.Color = RGBColor(38, 44, 56);
    form.SetClientSize(940, 680);

    // A quiet desktop behind the window, so its translucent edge shows.
    TPngImage desktop(COLOR_RGB, 940, 680);
    for (int y = 0; y < 680; ++y)
        for (int x = 0; x < 940; ++x) {
            const int shade = 40 + (x + y) * 40 / 1620;
            desktop.SetPixelRGBA(x, y, {static_cast<std::uint8_t>(shade), static_cast<std::uint8_t>(shade + 8),
                                        static_cast<std::uint8_t>(shade + 22), 255});
        }
    auto* back = new TImage(&form);
    back->SetParent(&form);
    back->SetBounds(0, 0, 940, 680);
    back->Picture()->Assign(desktop);

    auto* window = Place<TImage>(form, 0, 0, 860, 600);
    window->Picture()->Assign(Load(Path(art, "window.png")));

    const std::string lang = base == 0 ? "en" : "ar";
    for (const auto& [name, left, top, width, height] :
         {std::tuple{"file", 72, 488, 512, 8}, std::tuple{"total", 72, 498, 512, 8}}) {
        auto* bar = Place<TALProgressBar>(form, left, top, width, height);
        const TPngImage background = Load(Path(art, "bar-back.png"));
        const TPngImage image = Load(Path(art, std::string("bar-") + name + ".png"));
        const TPngImage peak = Load(Path(art, "peak.png"));
        bar->SetBackground(&background);
        bar->SetBar(&image);
        bar->SetPeak(&peak);
        bar->SetPosition(std::string(name) == "file" ? 64 : 38);
    }

    Button(form, art, 792, 49, 15, 15, "close-up.png");
    Button(form, art, 770, 49, 15, 15, "min-up.png");
    Button(form, art, 51, 48, 20, 16, "website-up.png");
    Button(form, art, 77, 48, 20, 16, "community-over.png");
    Button(form, art, 604, 469, 98, 26, "fullcheck-dis-" + lang + ".png");
    Button(form, art, 604, 500, 98, 26, "cancel-over-" + lang + ".png");

    auto* start = Place<TImgBtn>(form, 719, 451, 93, 94);
    start->SetAutoSize(true);
    start->SetFramesCount(60);
    start->UpPict()->Assign(Load(Path(art, "start-up-" + lang + ".png")));
    // Halfway through the pulse, where the glow is brightest.
    for (int tick = 0; tick <= 30; ++tick) start->OnTimer(nullptr);

    auto* text = Place<TImage>(form, 0, 0, 860, 600);
    text->Picture()->Assign(Load(String::FromUtf8(overlay)));

    TPngImage shot;
    shot.Assign(*form.Surface());
    shot.RemoveTransparency();
    shot.SaveToFile(String::FromUtf8(out));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 3 && args[0] == "finish")
            return Finish(args[1], args[2], {args.begin() + 3, args.end()});
        if (args.size() >= 4 && args[0] == "strip")
            return Strips(args[1], args[2], std::stoi(args[3]), {args.begin() + 4, args.end()});
        if (args.size() == 5 && args[0] == "preview") return Preview(args[1], args[2], args[3], std::stoi(args[4]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "artgen: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: artgen finish <raw dir> <out dir> <name>...\n"
                 "       artgen strip <raw dir> <out dir> <frames> (<out> <low> <high>)...\n"
                 "       artgen preview <art dir> <overlay png> <out png> <language base>\n");
    return 2;
}
