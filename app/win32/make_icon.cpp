// Draws tolvane.exe's icon and writes it as a Windows icon file: eight 32-bit images (BGRA with
// straight alpha, plus the 1-bit mask) of 16, 24, 32, 48, 64, 96, 128 and 256 pixels square.
// A host program, run by scripts/make-windows-icon.sh; its output, app/win32/tolvane.ico, is
// kept in the tree so the Windows build needs no host tools.
//
// The design is the dialog's icon on Linux (app/qt/app_icon.cpp): a dark chip with grey pins
// on both sides, and a blue arrow outlined in white pointing down into it, drawn on a 64-unit
// grid and scaled. Every pixel is the average of 8 x 8 samples, so edges are smooth and the
// output depends on nothing but this file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Colour {
    double r, g, b;
};

constexpr Colour kChipBody{38, 50, 64};
constexpr Colour kChipEdge{20, 28, 38};
constexpr Colour kPin{176, 184, 194};
constexpr Colour kArrow{0, 120, 215};  // the progress bar's blue
constexpr Colour kArrowEdge{255, 255, 255};

constexpr int kSizes[] = {16, 24, 32, 48, 64, 96, 128, 256};
constexpr int kSamples = 8;  // per pixel and axis

struct Point {
    double x, y;
};

const std::array<Point, 7> kArrowShape{{{26, 2}, {38, 2}, {38, 28}, {47, 28}, {32, 45}, {17, 28}, {26, 28}}};

// Signed distance from p to the rounded square 12..52 with corner radius 5 (negative inside).
double ChipDistance(Point p) {
    const double cx = 32, cy = 32, half = 20, radius = 5;
    const double qx = std::fabs(p.x - cx) - (half - radius);
    const double qy = std::fabs(p.y - cy) - (half - radius);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

bool InsideArrow(Point p) {
    bool inside = false;
    for (size_t i = 0, j = kArrowShape.size() - 1; i < kArrowShape.size(); j = i++) {
        const Point a = kArrowShape[i], b = kArrowShape[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
}

double ArrowEdgeDistance(Point p) {
    double best = 1e9;
    for (size_t i = 0, j = kArrowShape.size() - 1; i < kArrowShape.size(); j = i++) {
        const Point a = kArrowShape[j], b = kArrowShape[i];
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        best = std::min(best, std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy)));
    }
    return best;
}

// The colour at one point of the 64-unit grid, painted in order: pins, chip, arrow.
bool Sample(Point p, int size, Colour& colour) {
    bool painted = false;
    const int pins = size < 24 ? 2 : size < 48 ? 3 : 4;  // four a side would merge at small sizes
    const double pinSpan = 36.0;
    const double pinHeight = std::min(5.0, pinSpan / (2.0 * pins));
    for (int i = 0; i < pins; ++i) {
        const double centre = 14.0 + pinSpan * (i + 0.5) / pins;
        const bool inRow = p.y >= centre - pinHeight / 2 && p.y < centre + pinHeight / 2;
        if (inRow && ((p.x >= 4 && p.x < 13) || (p.x >= 51 && p.x < 60))) {
            colour = kPin;
            painted = true;
        }
    }
    const double chip = ChipDistance(p);
    if (std::fabs(chip) <= 1.0) {
        colour = kChipEdge;
        painted = true;
    } else if (chip < 0) {
        colour = kChipBody;
        painted = true;
    }
    const double edgeHalfWidth = (size < 32 ? 3.0 : 2.5) / 2;
    if (ArrowEdgeDistance(p) <= edgeHalfWidth) {
        colour = kArrowEdge;
        painted = true;
    } else if (InsideArrow(p)) {
        colour = kArrow;
        painted = true;
    }
    return painted;
}

// Rows top to bottom, BGRA with straight alpha.
std::vector<uint8_t> Draw(int size) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4, 0);
    const double scale = 64.0 / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{(x + (sx + 0.5) / kSamples) * scale, (y + (sy + 0.5) / kSamples) * scale};
                    Colour c{};
                    if (!Sample(p, size, c)) continue;
                    r += c.r;
                    g += c.g;
                    b += c.b;
                    ++covered;
                }
            }
            uint8_t* out = &pixels[(static_cast<size_t>(y) * size + x) * 4];
            if (covered == 0) continue;
            out[0] = static_cast<uint8_t>(std::lround(b / covered));
            out[1] = static_cast<uint8_t>(std::lround(g / covered));
            out[2] = static_cast<uint8_t>(std::lround(r / covered));
            out[3] = static_cast<uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
        }
    }
    return pixels;
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), the pixels bottom-up, then
// the AND mask (1 = transparent), rows padded to 32 bits.
std::vector<uint8_t> IconImage(int size) {
    const std::vector<uint8_t> pixels = Draw(size);
    const uint32_t maskRow = ((static_cast<uint32_t>(size) + 31) / 32) * 4;
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(size) * 2);
    Put16(out, 1);   // planes
    Put16(out, 32);  // bits per pixel
    Put32(out, 0);   // BI_RGB
    Put32(out, static_cast<uint32_t>(size) * size * 4 + maskRow * size);
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        const auto row = pixels.begin() + static_cast<long>(y) * size * 4;
        out.insert(out.end(), row, row + size * 4);
    }
    for (int y = size - 1; y >= 0; --y) {
        std::vector<uint8_t> bits(maskRow, 0);
        for (int x = 0; x < size; ++x) {
            if (pixels[(static_cast<size_t>(y) * size + x) * 4 + 3] == 0)
                bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), bits.begin(), bits.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
        return 64;
    }
    constexpr uint32_t count = sizeof(kSizes) / sizeof(kSizes[0]);
    std::vector<std::vector<uint8_t>> images;
    for (int size : kSizes) images.push_back(IconImage(size));
    std::vector<uint8_t> file;
    Put16(file, 0);
    Put16(file, 1);  // icon
    Put16(file, count);
    uint32_t offset = 6 + 16 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const int size = kSizes[i];
        file.push_back(static_cast<uint8_t>(size == 256 ? 0 : size));  // 0 stands for 256
        file.push_back(static_cast<uint8_t>(size == 256 ? 0 : size));
        file.push_back(0);  // no palette
        file.push_back(0);
        Put16(file, 1);
        Put16(file, 32);
        Put32(file, static_cast<uint32_t>(images[i].size()));
        Put32(file, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
