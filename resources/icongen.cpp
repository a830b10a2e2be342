// icongen OUTPUT.ico IMAGE.png...: an icon file of PNG images (one per size, up to 256 x 256), as
// Windows reads them since Vista.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Appends the low 16 bits, low byte first, as the icon format stores its numbers: 0x0102 goes out
// as 02 01.
void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// PNG stores its numbers high byte first, the reverse of the icon format. The caller must make
// sure that `at + 3` lies inside `bytes`.
std::uint32_t big32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: icongen OUTPUT.ico IMAGE.png...\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> images;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // The 33 bytes are the 8-byte signature and the 25-byte header chunk, so the reads at 16
        // and 20 stay inside the buffer. A file that cannot be opened gives no bytes and ends here
        // too.
        if (bytes.size() < 33 || !std::equal(signature, signature + 8, bytes.begin())) {
            std::fprintf(stderr, "icongen: %s is not a PNG file\n", argv[i]);
            return 1;
        }
        const std::uint32_t width = big32(bytes, 16), height = big32(bytes, 20);
        if (width == 0 || height == 0 || width > 256 || height > 256) {
            std::fprintf(stderr, "icongen: %s is not between 1 and 256 pixels square\n", argv[i]);
            return 1;
        }
        images.push_back(std::move(bytes));
    }

    std::vector<std::uint8_t> out;
    put16(out, 0);  // reserved
    put16(out, 1);  // icon
    put16(out, static_cast<unsigned>(images.size()));
    // The pictures start behind the 6-byte header and one 16-byte entry per image: with two images
    // the first lies at 6 + 32 = 38.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const auto& image : images) {
        const std::uint32_t width = big32(image, 16), height = big32(image, 20);
        // One byte cannot hold 256, so the format writes that size as 0.
        out.push_back(static_cast<std::uint8_t>(width == 256 ? 0 : width));
        out.push_back(static_cast<std::uint8_t>(height == 256 ? 0 : height));
        out.push_back(0);  // no palette
        out.push_back(0);
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, static_cast<std::uint32_t>(image.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(image.size());
    }
    // Same order as the entries above, whose offsets count on it.
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // Flushing here brings out a failed open or write before the exit code is chosen.
    if (!file.flush()) {
        std::fprintf(stderr, "icongen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
