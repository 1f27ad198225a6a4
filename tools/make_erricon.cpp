// Draws the error window's warning icon: a 32 x 32, 16-colour Windows icon of a yellow disc
// with a black outline and a black three-bladed trefoil, transparent outside the disc.
// Usage: make_erricon OUTPUT.ico
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int N = 32;
constexpr double pi = 3.14159265358979323846;

// The sixteen standard colours, as B, G, R.
constexpr uint8_t palette[16][3] = {
    {0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},
    {128, 0, 0},     {128, 0, 128},   {128, 128, 0},   {192, 192, 192},
    {128, 128, 128}, {0, 0, 255},     {0, 255, 0},     {0, 255, 255},
    {255, 0, 0},     {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
};
constexpr int black = 0, yellow = 11;

enum class Px { Outside, Outline, Disc, Mark };

Px classify(double x, double y)
{
    // y grows upwards here, so the blades sit as on the familiar sign: two up, one down.
    const double dx = x - N / 2.0, dy = N / 2.0 - y;
    const double r = std::hypot(dx, dy);
    if (r > 15.6)
        return Px::Outside;
    if (r > 14.0)
        return Px::Outline;
    if (r <= 2.3)
        return Px::Mark; // the central dot
    if (r >= 3.6 && r <= 11.8) {
        double a = std::atan2(dy, dx) * 180.0 / pi; // -180 .. 180
        if (a < 0)
            a += 360.0;
        for (double centre : {30.0, 150.0, 270.0}) {
            double d = std::fabs(a - centre);
            if (d > 180.0)
                d = 360.0 - d;
            if (d <= 30.0)
                return Px::Mark;
        }
    }
    return Px::Disc;
}

void put16(std::vector<uint8_t>& b, unsigned v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, unsigned v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    // Colour index and transparency per pixel, row 0 at the top. A pixel is classified at
    // its centre: a 16-colour icon has no room for smoothing.
    int index[N][N];
    bool clear[N][N];
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const Px p = classify(x + 0.5, y + 0.5);
            clear[y][x] = p == Px::Outside;
            index[y][x] = (p == Px::Disc) ? yellow : black;
        }

    const unsigned xorBytes = N * N / 2;       // 4 bits a pixel, rows already 4-byte multiples
    const unsigned andBytes = N * 4;           // 1 bit a pixel, 32 bits a row
    const unsigned dibBytes = 40 + 16 * 4 + xorBytes + andBytes;

    std::vector<uint8_t> b;
    // ICONDIR and its one entry.
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
    b.push_back(N);
    b.push_back(N);
    b.push_back(16);
    b.push_back(0);
    put16(b, 1);
    put16(b, 4);
    put32(b, dibBytes);
    put32(b, 6 + 16);
    // BITMAPINFOHEADER: the height counts the colour and the mask bitmaps.
    put32(b, 40);
    put32(b, N);
    put32(b, N * 2);
    put16(b, 1);
    put16(b, 4);
    put32(b, 0);
    put32(b, xorBytes + andBytes);
    put32(b, 0);
    put32(b, 0);
    put32(b, 16);
    put32(b, 0);
    for (const auto& c : palette) {
        b.push_back(c[0]);
        b.push_back(c[1]);
        b.push_back(c[2]);
        b.push_back(0);
    }
    // Rows bottom-up.
    for (int y = N - 1; y >= 0; --y)
        for (int x = 0; x < N; x += 2)
            b.push_back(uint8_t(index[y][x] << 4 | index[y][x + 1]));
    for (int y = N - 1; y >= 0; --y)
        for (int x = 0; x < N; x += 8) {
            uint8_t m = 0;
            for (int i = 0; i < 8; ++i)
                if (clear[y][x + i])
                    m |= uint8_t(0x80 >> i);
            b.push_back(m);
        }

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
