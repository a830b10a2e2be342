/*
 * Builds image packs, restores them into a TPngPack and compares what comes out with the PNG files
 * that went in. A payload is the images followed by a table of 12-byte records, and it is stored
 * scrambled with its own digest, which comes after it. Restoring checks that digest, then walks
 * the table from the last record back to one with offset 0; after that, images are looked up by
 * id. Restore reports a bad pack by returning false, whereas loading one from a resource ends the
 * process, so those cases run in death tests or in a separate launcher.
 */
#include "BuildPaths.h"
#include "Exception.h"
#include "PackWriter.h"
#include "Pngpack.h"
#include "Resources.h"
#include "TestPrograms.h"

#ifdef _WIN32
#include "ResourceUpdate.h"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Reads the raw bytes of a PNG file, undecoded. The constants below call it during static
// initialisation, so the images must already be built when the test program starts.
std::vector<std::uint8_t> image(const char* name) {
    return programs::ReadBytes(programs::Built(BuildPath("IMAGES_DIR")) / name);
}

const std::vector<std::uint8_t> window = image("window.png");
const std::vector<std::uint8_t> button = image("button.png");
const std::vector<std::uint8_t> grey = image("grey.png");

// A table record as the payload stores it.
void appendRecord(std::vector<std::uint8_t>& payload, std::int32_t id, std::uint32_t offset) {
    // A record is three 32-bit values, low byte first: id, a second field and offset. An id of -1
    // becomes FF FF FF FF, an offset of 74 becomes 4A 00 00 00. The second field is 0 here
    // although the writer puts the image's length there, so the packs made with this helper also
    // show that lookups work without it.
    for (const std::uint32_t value : {static_cast<std::uint32_t>(id), 0u, offset})
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Keeps the order of Entries(), which is the order of the walk: the last record of the table comes
// first.
std::vector<std::int32_t> ids(const TPngPack& pack) {
    std::vector<std::int32_t> result;
    for (const TEntry& entry : pack.Entries()) result.push_back(entry.id);
    return result;
}

// The bytes from the stream's position on, as long as `expected`.
std::vector<std::uint8_t> bytesAt(TMemoryStream& stream, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // Cutting the buffer to the count actually read makes a short read show as a difference in
    // length, not as zeros at the end.
    bytes.resize(static_cast<std::size_t>(stream.Read(bytes.data(), static_cast<std::int64_t>(count))));
    return bytes;
}

// Width and height in pixels, with a comparison and a print operator so that a failed EXPECT_EQ
// shows both sizes.
struct Size {
    int width, height;
    friend bool operator==(const Size&, const Size&) = default;
};

Size sizeOf(const TPngImage& image) {
    return {image.Width(), image.Height()};
}

// It stands in the namespace of Size because GoogleTest finds print operators by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.width << "x" << size.height;
}

// The three sizes all differ, so a mix-up of images shows from the size alone.
const Size windowSize{3, 2}, buttonSize{4, 4}, greySize{5, 1};

// Image `id` is the PNG file `png`, byte for byte, and decodes to `size`.
void expectImage(TPngPack& pack, std::int32_t id, const std::vector<std::uint8_t>& png, Size size) {
    // The stream is the pack's own, placed at the start of the image. It does not end where the
    // image ends, so the number of bytes to compare comes from the expected file.
    TMemoryStream& stream = pack.ImageStream(id);
    EXPECT_EQ(bytesAt(stream, png.size()), png) << "image " << id;
    TPngImage decoded;
    // Reading the bytes has moved the stream on, so this also checks that GetImage goes back to
    // the start of the image itself.
    pack.GetImage(id, decoded);
    EXPECT_EQ(sizeOf(decoded), size) << "image " << id;
}

} // namespace

TEST(PngPack, SingleImageIsOneRecordAtTheEndOfThePayload) {
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{-1, window}})));
    ASSERT_EQ(pack.Entries().size(), 1u);
    EXPECT_EQ(pack.Entries()[0].id, -1);
    EXPECT_EQ(pack.Entries()[0].offset, 0u);
    // Twelve bytes is one record of three 4-byte fields. The payload has no header and no count,
    // which is why the table must be found from its end.
    EXPECT_EQ(pack.Payload().Bytes().size(), window.size() + 12);
    EXPECT_EQ(pack.ImageStream(-1).Position(), 0);
    expectImage(pack, -1, window, windowSize);
}

TEST(PngPack, WalksTheTableFromItsEndAndFindsEveryImage) {
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{-1, window}, {50, button}, {150, grey}})));
    // The records were written as -1, 50, 150 and are listed in reverse. The first image lies at
    // offset 0, and its record therefore marks the beginning of the table.
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{150, 50, -1}));
    // In a row, each lookup positions the stream itself, wherever the last one left it.
    const struct {
        std::int32_t id;
        Size size;
    } lookups[] = {{150, greySize}, {-1, windowSize}, {50, buttonSize}, {50, buttonSize}, {150, greySize}, {-1, windowSize}};
    TPngImage image;
    for (const auto& lookup : lookups) {
        pack.GetImage(lookup.id, image);
        EXPECT_EQ(sizeOf(image), lookup.size) << "image " << lookup.id;
    }
}

TEST(PngPack, RepeatedIdResolvesToTheRecordNearestTheEnd) {
    TPngPack pack;
    // Both records with id 50 are in the table. The walk meets the button's first, so that one
    // answers.
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{50, window}, {7, grey}, {50, button}})));
    expectImage(pack, 50, button, buttonSize);
    expectImage(pack, 7, grey, greySize);
}

TEST(PngPack, OffsetZeroRecordInTheMiddleEndsTheWalk) {
    // Records: window (0), button, a second offset 0 (id 9), grey. The walk stops at id 9.
    std::vector<std::uint8_t> payload = window;
    // An image's offset is the length of the payload just before the image is appended.
    const auto buttonAt = static_cast<std::uint32_t>(payload.size());
    payload.insert(payload.end(), button.begin(), button.end());
    const auto greyAt = static_cast<std::uint32_t>(payload.size());
    payload.insert(payload.end(), grey.begin(), grey.end());
    appendRecord(payload, -1, 0);
    appendRecord(payload, 50, buttonAt);
    // This record points at the window image again, as the first one does. For the walk it looks
    // like the beginning of the table.
    appendRecord(payload, 9, 0);
    appendRecord(payload, 150, greyAt);

    TPngPack pack;
    // SealPack takes a payload with its table already in place and adds the digest and the
    // scramble. That allows tables here that BuildPack would not lay out.
    ASSERT_TRUE(pack.Restore(pack::SealPack(payload)));
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{150, 9}));
    expectImage(pack, 150, grey, greySize);
    expectImage(pack, 9, window, windowSize);
    // Both records stand before id 9 in the table, on the far side of the point where the walk
    // stops.
    for (const std::int32_t unreachable : {50, -1}) {
        try {
            pack.ImageStream(unreachable);
            ADD_FAILURE() << "id " << unreachable << " lies below the offset-0 record";
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message, u"No such image!");
        }
    }
}

TEST(PngPack, OneChangedByteAnywhereFailsTheDigest) {
    const auto stored = pack::BuildPack({{-1, window}, {50, grey}});
    // The loop runs over the trailing digest too. A change there spoils the comparison and also
    // the unscrambling, which uses the same bytes.
    for (std::size_t at = 0; at < stored.size(); ++at) {
        // The lowest and the highest bit of a byte are flipped in turn.
        for (const std::uint8_t flip : {0x01, 0x80}) {
            auto changed = stored;
            changed[at] ^= flip;
            TPngPack pack;
            ASSERT_FALSE(pack.Restore(changed)) << "byte " << at << " of " << stored.size() << " changed by " << int{flip};
            // A refused pack must leave neither entries nor payload behind.
            EXPECT_TRUE(pack.Entries().empty());
            EXPECT_TRUE(pack.Payload().Bytes().empty());
        }
    }
}

TEST(PngPack, PacksNoWriterMakesAreRefusedWithoutReadingOutside) {
    // The bad payloads get a correct digest, so the digest check lets them through and the refusal
    // has to come from the size check or the table walk.
    const auto sealed = [](std::vector<std::uint8_t> payload) { return pack::SealPack(payload); };
    std::vector<std::uint8_t> noOffsetZero = grey;
    // With offsets 3 and 5, neither record tells the walk where the table begins.
    appendRecord(noOffsetZero, 1, 3);
    appendRecord(noOffsetZero, 2, 5);
    // One byte and one record make 13 bytes. The record's offset is 1, so the walk wants another
    // record, but a single byte is left before it: the next would start at 1 - 12 = -11.
    std::vector<std::uint8_t> thirteen(1, 0x89);
    appendRecord(thirteen, 1, 1);

    // The short rows sit at the limits: 19 bytes is one less than a SHA-1 digest, a sealed empty
    // payload is a digest and nothing more, and 11 bytes is one less than a record.
    const struct {
        const char* what;
        std::vector<std::uint8_t> stored;
    } cases[] = {
        {"empty resource", {}},
        {"resource of 19 bytes", std::vector<std::uint8_t>(19, 0)},
        {"empty payload", sealed({})},
        {"payload of 1 byte", sealed({0})},
        {"payload of 11 bytes", sealed(std::vector<std::uint8_t>(11, 0))},
        {"table without an offset-0 record", sealed(noOffsetZero)},
        {"walk that would step before the payload", sealed(thirteen)},
    };
    for (const auto& c : cases) {
        TPngPack pack;
        EXPECT_FALSE(pack.Restore(c.stored)) << c.what;
        EXPECT_TRUE(pack.Entries().empty()) << c.what;
    }

    // The smallest pack a reader can walk: one record with offset 0 and nothing else.
    std::vector<std::uint8_t> twelve;
    appendRecord(twelve, 4, 0);
    TPngPack pack;
    EXPECT_TRUE(pack.Restore(pack::SealPack(twelve)));
    EXPECT_EQ(ids(pack), std::vector<std::int32_t>{4});
}

TEST(PngPack, UnknownIdRaisesAndKeepsTheStateAndTheCallersImage) {
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{-1, window}, {50, button}})));
    TPngImage image;
    // A good image is loaded first, so that there is something a failed lookup could spoil.
    pack.GetImage(-1, image);
    try {
        pack.GetImage(51, image);
        FAIL() << "found an id that is not in the table";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message, u"No such image!");
    }
    // The caller still has the 3 x 2 window: the lookup failed before anything was written to the
    // image.
    EXPECT_EQ(sizeOf(image), windowSize);
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{50, -1}));
    expectImage(pack, 50, button, buttonSize);
    EXPECT_TRUE(pack.HasImage(-1));
    EXPECT_TRUE(pack.HasImage(50));
    EXPECT_FALSE(pack.HasImage(51));
}

TEST(PngPack, DataThatIsNoPngRaisesTheDecodersError) {
    // A record that points into the table, and one that points past the payload.
    std::vector<std::uint8_t> payload = grey;
    // This record is both a valid image and the end of the walk, so it has to come first in the
    // table.
    appendRecord(payload, 1, 0);
    // The offset equals the length of the image, so it points at the first byte of the table,
    // where no PNG signature stands.
    appendRecord(payload, 2, static_cast<std::uint32_t>(grey.size()));
    appendRecord(payload, 3, 1u << 30);
    TPngPack pack;
    // Restoring succeeds although two offsets lead nowhere useful. What they point at is not
    // judged until the image is asked for.
    ASSERT_TRUE(pack.Restore(pack::SealPack(payload)));
    TPngImage image;
    pack.GetImage(1, image);
    for (const std::int32_t id : {2, 3}) {
        EXPECT_THROW(pack.GetImage(id, image), Exception) << "image " << id;
        // A failed decode leaves the caller's image as it was, here the 5 x 1 grey one loaded just
        // before.
        EXPECT_EQ(sizeOf(image), greySize) << "image " << id;
    }
}

TEST(PngPack, RestoreReplacesTheWholeState) {
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{-1, window}, {50, button}})));
    ASSERT_TRUE(pack.Restore(pack::BuildPack({{7, grey}})));
    EXPECT_EQ(ids(pack), std::vector<std::int32_t>{7});
    EXPECT_THROW(pack.ImageStream(50), Exception);
    EXPECT_EQ(pack.Payload().Bytes().size(), grey.size() + 12);

    auto broken = pack::BuildPack({{-1, window}});
    // The last byte belongs to the digest, so the payload bytes are stored unchanged and the pack
    // is refused all the same.
    broken.back() ^= 1;
    EXPECT_FALSE(pack.Restore(broken));
    EXPECT_THROW(pack.ImageStream(7), Exception) << "nothing of a refused pack, nor of the one before, is handed out";
}

// A pack written out byte for byte from the layout, not by our writer (its PNG chunks, digest and
// scramble worked out apart from this code): a mistake made the same way in the writer and the
// reader (byte order, scramble key, digest range, table walk) shows here.
namespace handmade {

// Image -1: a 2 x 1 RGBA PNG of 74 bytes, an opaque (16, 32, 48) and a (192, 128, 64) at alpha 128.
const std::vector<std::uint8_t> window = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xF4, 0x22, 0x7F,
    0x8A, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x10, 0x50, 0x30, 0xF8,
    0x7F, 0xA0, 0xC1, 0xA1, 0x01, 0x00, 0x0D, 0x04, 0x03, 0x60, 0x64, 0xC3, 0x06, 0x9D, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
};

// Image 57: a 1 x 1 grey PNG of 67 bytes, grey level 90.
const std::vector<std::uint8_t> face = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B,
    0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x88, 0x02, 0x00, 0x00,
    0x5C, 0x00, 0x5B, 0x75, 0x3C, 0x2C, 0xD7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
    0x42, 0x60, 0x82,
};

// The table after the two images: id, aux (the writer puts the image's length there), offset.
const std::vector<std::uint8_t> table = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -1, 74, 0
    0x39, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x4A, 0x00, 0x00, 0x00,  // 57, 67, 74
};

// The stored pack, 185 bytes: payload byte i XOR digest byte (i mod 20), then the digest, which is
// the SHA-1 of the plain payload (window, face, table): EF F2 D8 81 ... 98 09.
const std::vector<std::uint8_t> stored = {
    0x66, 0xA2, 0x96, 0xC6, 0x37, 0xAC, 0x79, 0x52, 0x64, 0x62, 0x77, 0x9B, 0x19, 0x5F, 0x36, 0xF7,
    0xD7, 0xA8, 0x98, 0x0B, 0xEF, 0xF2, 0xD8, 0x80, 0x32, 0xA0, 0x63, 0x58, 0x64, 0x96, 0x55, 0xE9,
    0xDA, 0x17, 0x72, 0xA5, 0xC6, 0xE1, 0xDC, 0x48, 0xBB, 0x8A, 0x02, 0xE2, 0x2A, 0xF6, 0x53, 0xA0,
    0x1B, 0xC2, 0xB6, 0x37, 0x51, 0x17, 0x7F, 0xA1, 0xD4, 0xC8, 0xFC, 0xCA, 0xE9, 0x6F, 0xD8, 0x81,
    0x3A, 0xA6, 0x2A, 0x1D, 0x2A, 0x26, 0xD9, 0xD4, 0x30, 0x95, 0xFB, 0xF5, 0x99, 0xEF, 0x95, 0x03,
    0xF5, 0xF8, 0xD8, 0x81, 0x3A, 0xAB, 0x2A, 0x10, 0x20, 0x30, 0x77, 0x96, 0x50, 0x16, 0x72, 0xA5,
    0xD7, 0xA9, 0x90, 0x09, 0xEF, 0xF2, 0xD8, 0xBB, 0x44, 0x3D, 0x36, 0x58, 0x64, 0x62, 0x7D, 0xDF,
    0x14, 0x56, 0x26, 0xDD, 0x0D, 0xCB, 0x10, 0x0B, 0xEF, 0xF2, 0x84, 0x81, 0x61, 0xD3, 0x5F, 0x74,
    0xB3, 0x62, 0x77, 0x96, 0x50, 0x5E, 0x37, 0xEB, 0x93, 0x06, 0xDA, 0x69, 0x6D, 0x0D, 0x27, 0x7E,
    0xC5, 0xEC, 0x63, 0x58, 0x64, 0x62, 0x77, 0x96, 0x50, 0x2E, 0x72, 0xA5, 0xD7, 0xEB, 0x98, 0x09,
    0xEF, 0xB8, 0xD8, 0x81, 0x3A, 0xEF, 0xF2, 0xD8, 0x81, 0x3A, 0xA6, 0x63, 0x58, 0x64, 0x62, 0x77,
    0x96, 0x50, 0x17, 0x72, 0xA5, 0xD7, 0xA8, 0x98, 0x09,
};

std::vector<std::uint8_t> payload() {
    // Inside this namespace the name means the 74-byte image above and hides the one read from a
    // file. Payload order is window, face, table: 74 + 67 + 24 = 165 bytes, and the 20-byte digest
    // brings the stored pack to 185.
    std::vector<std::uint8_t> bytes = window;
    bytes.insert(bytes.end(), face.begin(), face.end());
    bytes.insert(bytes.end(), table.begin(), table.end());
    return bytes;
}

} // namespace handmade

TEST(HandMadePack, TheReaderFindsWhatItsBytesSay) {
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(handmade::stored));
    // Comparing the plain payload first separates a mistake in unscrambling from one in the table
    // walk checked next.
    EXPECT_EQ(pack.Payload().Bytes(), handmade::payload());
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{57, -1}));
    // Entry 0 is image 57, whose record comes last. Its offset is the length of the window image
    // before it.
    EXPECT_EQ(pack.Entries()[0].offset, 74u);

    TPngImage image;
    pack.GetImage(-1, image);
    ASSERT_EQ(sizeOf(image), (Size{2, 1}));
    EXPECT_EQ(image.PixelRGBA(0, 0), (TRGBA{16, 32, 48, 255}));
    // The colour comes back as stored, not multiplied by its alpha of 128.
    EXPECT_EQ(image.PixelRGBA(1, 0), (TRGBA{192, 128, 64, 128}));
    pack.GetImage(57, image);
    ASSERT_EQ(sizeOf(image), (Size{1, 1}));
    // The single grey level is spread over red, green and blue, and a PNG without alpha decodes as
    // opaque.
    EXPECT_EQ(image.PixelRGBA(0, 0), (TRGBA{90, 90, 90, 255}));
}

TEST(HandMadePack, TheWriterWritesTheSameBytes) {
    // The payload is compared before the sealed pack, so a layout mistake can be told from one in
    // the digest or the scramble.
    EXPECT_EQ(pack::BuildPayload({{-1, handmade::window}, {57, handmade::face}}), handmade::payload());
    EXPECT_EQ(pack::BuildPack({{-1, handmade::window}, {57, handmade::face}}), handmade::stored);
}

// The pack that pack-builder made during the build, from the executable's resources: on Windows
// its real RCDATA 1, on the headless build the same file registered.
class BuiltPack : public testing::Test {
protected:
    // Runs once, before the first case of the suite. The resource must be registered by then,
    // because constructing a TPngPack on a resource that is not there ends the process.
    static void SetUpTestSuite() {
#ifndef _WIN32
        sys::RegisterRcData(1, programs::ReadBytes(programs::Built(BuildPath("FIXTURE_PACK"))));
#endif
    }
};

TEST_F(BuiltPack, LoadsWhatPackBuilderWrote) {
    TPngPack pack(1);
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{150, 50, -1}));
    expectImage(pack, -1, window, windowSize);
    expectImage(pack, 50, button, buttonSize);
    expectImage(pack, 150, grey, greySize);
    // Loading again yields the same state; a null name changes nothing.
    pack.Load(1);
    pack.Load(nullptr);
    EXPECT_EQ(ids(pack), (std::vector<std::int32_t>{150, 50, -1}));
    expectImage(pack, 50, button, buttonSize);
}

// A null name is no error, unlike a name that is not found: the pack is simply empty, and asking
// it for an image raises an exception.
TEST_F(BuiltPack, NullNameLoadsNothing) {
    TPngPack pack(nullptr);
    EXPECT_TRUE(pack.Entries().empty());
    EXPECT_THROW(pack.ImageStream(-1), Exception);
}

TEST(PngPackDeathTest, MissingResourceEndsTheProcessWithOne) {
    // In this style GoogleTest starts the test program afresh for each expected exit and runs the
    // test up to that statement, instead of continuing in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Resources can be named by number or by string, and both ways must end the same. The empty
    // pattern accepts whatever is printed to the error output.
    EXPECT_EXIT(TPngPack pack(4242), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(TPngPack pack(u"NOSUCHPACK"), testing::ExitedWithCode(1), "");
}

#ifndef _WIN32
TEST(PngPackDeathTest, BrokenResourceEndsTheProcessWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto stored = pack::BuildPack({{-1, window}});
    stored[5] ^= 0x10;
    // The child process runs this body from its start, so it makes these registrations itself
    // before it reaches the statement that should exit.
    sys::RegisterRcData(u"broken", stored);
    sys::RegisterRcData(u"short", std::vector<std::uint8_t>(10, 0));
    EXPECT_EXIT(TPngPack pack(u"broken"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(TPngPack pack(u"Short"), testing::ExitedWithCode(1), "") << "names compare without case";
}
#endif

// The stand-in launcher loads RCDATA 1 of its own executable: Windows resources written into a copy
// of it, or the file it registers on the headless build.
TEST(PackInTheLauncher, LoadsItsOwnResourceOrEndsWithOne) {
    // One good pack is the base, with one bit changed in the payload for one copy and in the last
    // digest byte for another.
    const auto good = pack::BuildPack({{-1, window}, {50, button}});
    auto changedPayload = good;
    changedPayload[3] ^= 0x40;
    auto changedTrailer = good;
    changedTrailer[good.size() - 1] ^= 0x01;

    // The launcher is asked for ids -1, 50 and 7. Id 7 is in none of the packs, and the good one
    // still exits with 0: an unknown id is reported as a line, while a pack that cannot be loaded
    // ends the run with 1 before any image line.
    const struct {
        const char* what;
        std::vector<std::uint8_t> stored;  // empty: no resource at all
        int exitCode;
        std::vector<std::string> images;
    } cases[] = {
        {"sound pack", good, 0, {"-1:3x2", "50:4x4", "7:No such image!"}},
        {"changed payload byte", changedPayload, 1, {}},
        {"changed trailer byte", changedTrailer, 1, {}},
        {"no resource", {}, 1, {}},
    };
    for (const auto& c : cases) {
        // A new folder per case keeps the resource and the report of one run out of the next.
        programs::Scratch folder;
        const fs::path launcher = folder / "Launcher.exe";
        const fs::path report = folder / "report.txt";
        // Each run works on a copy, because on Windows the pack is written into the executable
        // itself.
        programs::CopyOver(programs::Built(BuildPath("STANDIN_EXE")), launcher);
        std::vector<std::u16string> args{report.u16string()};
        // An empty vector skips this block, so the launcher starts with no pack of its own to
        // find.
        if (!c.stored.empty()) {
#ifdef _WIN32
            packsmith::WriteRcData(launcher.u16string(), 1, c.stored);
#else
            programs::WriteBytes(folder / "pack.bin", c.stored);
            args.insert(args.end(), {u"--resource", u"1", (folder / "pack.bin").u16string()});
#endif
        }
        args.insert(args.end(), {u"pack", u"-1", u"50", u"7"});
        const auto result = programs::Run(launcher, args);
        const auto lines = programs::ReadReport(report);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\n" << result.output;
        // This line is expected in the failing cases too. It shows that the launcher had started
        // and reached the load, so the exit code of 1 does not come from an earlier failure.
        EXPECT_EQ(programs::Values(lines, "loading"), std::vector<std::string>{"1"}) << c.what;
        EXPECT_EQ(programs::Values(lines, "image"), c.images) << c.what;
    }
}

#ifdef HAS_LAUNCHER_PACK
// The pack the build makes for the launcher holds every image of its table, as the artwork has it,
// and every id that the windows ask for.
TEST(LauncherPack, HoldsEveryImageOfItsTable) {
    const fs::path art = programs::Built(BuildPath("LAUNCHER_PACK_DIR"));
    TPngPack pack;
    ASSERT_TRUE(pack.Restore(programs::ReadBytes(art / "launcher.pack")));

    std::ifstream table(art / "pack.txt");
    std::size_t listed = 0;
    // The table is pairs of an id and a file name, parted by white space. Reading stops at the
    // first id that cannot be read, which is normally the end of the file.
    for (std::int32_t id = 0; table >> id;) {
        std::string file;
        table >> file;
        ++listed;
        TPngImage fromPack, fromFile;
        pack.GetImage(id, fromPack);
        fromFile.LoadFromFile(String((art / file).u16string()));
        // This has to stop the test on a difference, since the loops below read both images at the
        // same coordinates, within the bounds of the file's image.
        ASSERT_EQ(sizeOf(fromPack), sizeOf(fromFile)) << "image " << id << ", " << file;
        // Differences are counted and checked once, so a wrong image gives one message instead of
        // one per pixel.
        int differing = 0;
        for (int y = 0; y < fromFile.Height(); ++y)
            for (int x = 0; x < fromFile.Width(); ++x) differing += !(fromPack.PixelRGBA(x, y) == fromFile.PixelRGBA(x, y));
        EXPECT_EQ(differing, 0) << "pixels of image " << id << " that differ from " << file;
    }
    // If the table could not be opened, the loop would run zero times and nothing would have been
    // compared; this makes that a failure.
    EXPECT_GT(listed, 0u);
    // The table's length must match the number of records found by the walk, so a record beyond
    // the list shows as well.
    EXPECT_EQ(pack.Entries().size(), listed);

    std::vector<std::int32_t> wanted{-1};
    // The ids wanted are -1, 50 to 57 and 150 to 157, which makes 17.
    for (const std::int32_t base : {0, 100})
        for (std::int32_t id = 50; id <= 57; ++id) wanted.push_back(base + id);
    TPngImage image;
    for (const std::int32_t id : wanted) EXPECT_NO_THROW(pack.GetImage(id, image)) << "image " << id;
}
#endif
