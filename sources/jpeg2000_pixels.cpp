/*
 * Decides from the header whether a JPEG 2000 image can be shown and how its samples are laid out,
 * then turns decoded rows into 8-bit blue, green, red. PlanJpeg2000Pixels runs first and refuses
 * unsupported kinds; its TJ2kPixels then steers ConvertJpeg2000Rows, which checks the decoded
 * image against that plan. A row goes from the component planes through upsampling, sYCC
 * conversion where needed and interleaving to ConvertRow.
 */
#include "jpeg2000_pixels.h"

#include "errors.h"

#include <algorithm>
#include <array>

namespace zentrova {

namespace {

[[noreturn]] void Refuse(const std::string& Kind) {
    throw EBitmapFormatError("JPEG 2000 of " + Kind + " is not supported");
}

void RefuseColourSpace(const TJ2kColour& Colour) {
    if (Colour.Method != 0 && Colour.Method != 1 && Colour.Method != 2)
        Refuse("colour box method " + std::to_string(Colour.Method));
    // Without a colr box, or with a profile (method 2), there is no numbered colour space to
    // check.
    if (Colour.Method != 1)
        return;
    switch (Colour.Enumerated) {
    case 16: // sRGB
    case 17: // grey
    case 18: // sYCC
        return;
    case 12:
        Refuse("CMYK pixels");
    case 14:
        Refuse("Lab pixels");
    case 24:
        Refuse("e-sYCC pixels");
    default:
        Refuse("colour space " + std::to_string(Colour.Enumerated));
    }
}

// opj_decompress takes three components with chroma subsampled across for sYCC, whatever the
// colr box says.
bool IsSycc(const TJ2kHeader& Header) {
    // A declared sYCC image needs three components or more, an undeclared one exactly three. Three
    // components at full resolution with no such declaration stay RGB.
    const auto& C = Header.Components;
    if (Header.Colour.Method == 1 && Header.Colour.Enumerated == 18)
        return C.size() >= 3;
    return C.size() == 3 && C[0].Dx == C[0].Dy && C[1].Dx != 1;
}

void CheckSyccSubsampling(const TJ2kHeader& Header) {
    const auto& C = Header.Components;
    const bool Same = C[1].Dx == C[2].Dx && C[1].Dy == C[2].Dy;
    // Both chroma components must match, at 1 x 1, 2 x 1 or 2 x 2; 1 x 2 is refused.
    const bool Known = C[0].Dx == 1 && C[0].Dy == 1 && Same && (C[1].Dx == 1 || C[1].Dx == 2) &&
                       (C[1].Dy == 1 || C[1].Dy == C[1].Dx);
    if (!Known)
        Refuse("sYCC components subsampled " + std::to_string(C[1].Dx) + " x " +
               std::to_string(C[1].Dy));
    // opj_decompress gives the first row or column of an odd origin no chroma at all.
    if ((C[1].Dx == 2 && Header.X0 % 2) || (C[1].Dy == 2 && Header.Y0 % 2))
        Refuse("subsampled sYCC on an odd image origin");
}

// A tile is decoded alone, so a component's sample must not be shared by pixels of two tiles.
void CheckSubsamplingWithinTiles(const TJ2kHeader& Header, int Components) {
    for (int C = 0; C < Components; ++C) {
        const TJ2kComponent& Component = Header.Components[std::size_t(C)];
        // With Dx = 2 and tiles 255 wide from 0, the second tile starts at column 255, and columns
        // 254 and 255 would share a sample. A single tile across has no such edge, so only the
        // origin counts then.
        const bool Across = Header.TilesAcross > 1 &&
                            (Header.TileWidth % Component.Dx || Header.TileX0 % Component.Dx);
        const bool Down = Header.TilesDown > 1 &&
                          (Header.TileHeight % Component.Dy || Header.TileY0 % Component.Dy);
        if (Across || Down || Header.X0 % Component.Dx || Header.Y0 % Component.Dy)
            Refuse("components subsampled " + std::to_string(Component.Dx) + " x " +
                   std::to_string(Component.Dy) + " across tile edges or an unaligned origin");
    }
}

void PlanSamples(const TJ2kHeader& Header, TJ2kPixels& Pixels) {
    for (int C = 0; C < Pixels.Components; ++C) {
        const TJ2kComponent& Component = Header.Components[std::size_t(C)];
        if (Component.Signed)
            Refuse("signed samples");
        // Interleave uses one range and one sample type for the whole pixel. Only the components
        // that are kept are checked here.
        if (Component.Precision != Header.Components[0].Precision)
            Refuse("components of different precisions");
        Pixels.Subsampled = Pixels.Subsampled || Component.Dx > 1 || Component.Dy > 1;
    }
    const int Bits = Header.Components[0].Precision;
    if (Bits != 8 && Bits != 16)
        Refuse(std::to_string(Bits) + "-bit samples");
    Pixels.Layout.BitsPerSample = Bits;
}

std::shared_ptr<const TColorProfile> ProfileOf(const TJ2kHeader& Header, bool Grey,
                                               const std::string& FileName, TColorHandling Colors) {
    // Icc is filled only from a colr box of method 2. The pixel count is taken in 64 bits, as each
    // side may reach 2^30.
    return ProfileFor(Header.Colour.Icc, Grey ? TProfiledSamples::Grey : TProfiledSamples::Rgb,
                      std::uint64_t(Header.Width()) * std::uint64_t(Header.Height()), FileName,
                      Colors);
}

} // namespace

TJ2kPixels PlanJpeg2000Pixels(const TJ2kHeader& Header, const std::string& FileName,
                              TColorHandling Colors) {
    if (Header.Palette)
        Refuse("palette (pclr) components");
    RefuseColourSpace(Header.Colour);
    const int Count = int(Header.Components.size());
    TJ2kPixels Pixels;
    // The count alone decides: 1 is grey, 2 grey and alpha, 3 colour, 4 colour and alpha. Of five
    // or more, the first three are kept as colour.
    const bool Grey = Count <= 2;
    const bool Alpha = Count == 2 || Count == 4;
    Pixels.Components = Count <= 4 ? Count : 3;
    // Sets Subsampled, which the check below reads, so it has to run before it.
    PlanSamples(Header, Pixels);
    Pixels.Sycc = IsSycc(Header);
    if (Pixels.Sycc)
        CheckSyccSubsampling(Header);
    if (Pixels.Subsampled)
        CheckSubsamplingWithinTiles(Header, Pixels.Components);
    Pixels.Layout.Kind = Grey ? TSampleKind::Grey : TSampleKind::Rgb;
    Pixels.Layout.SamplesPerPixel = Pixels.Components;
    Pixels.Layout.AlphaSample = Alpha ? Count - 1 : -1;
    // Alpha is the last component whatever the cdef box says; a type 2 entry there only marks the
    // colours as premultiplied.
    Pixels.Layout.AssociatedAlpha =
        Alpha && std::find(Header.ChannelTypes.begin(), Header.ChannelTypes.end(), 2) !=
                     Header.ChannelTypes.end();
    Pixels.Layout.Profile = ProfileOf(Header, Grey, FileName, Colors);
    return Pixels;
}

namespace {

// OpenJPEG's sYCC to RGB (its colour conversion of opj_decompress), float and double as it
// computes them, so that the same samples give the same colours.
void SyccToRgb(int Offset, int Upper, int Y, int Cb, int Cr, std::int32_t* Rgb) {
    // Chroma is stored around the middle of the range. At 8 bits, Y = 100, Cb = 128, Cr = 228 give
    // a Cr of 100 and so R = 240, G = 29, B = 100.
    Cb -= Offset;
    Cr -= Offset;
    const int R = Y + int(1.402 * double(float(Cr)));
    const int G = Y - int(0.344 * double(float(Cb)) + 0.714 * double(float(Cr)));
    const int B = Y + int(1.772 * double(float(Cb)));
    Rgb[0] = std::clamp(R, 0, Upper);
    Rgb[1] = std::clamp(G, 0, Upper);
    Rgb[2] = std::clamp(B, 0, Upper);
}

// The decoded image must bear out the plan before its planes are read. Sizes of 0 would break the
// divisions and clamps in UpsampledRow, and a factor other than 0 means a reduced resolution.
bool Matches(const TJ2kPixels& Pixels, const opj_image_t& Image) {
    if (int(Image.numcomps) < Pixels.Components || Image.x1 <= Image.x0 || Image.y1 <= Image.y0)
        return false;
    for (int C = 0; C < Pixels.Components; ++C) {
        const opj_image_comp_t& Comp = Image.comps[C];
        if (!Comp.data || Comp.dx == 0 || Comp.dy == 0 || Comp.w == 0 || Comp.h == 0 ||
            int(Comp.prec) != Pixels.Layout.BitsPerSample || Comp.factor != 0)
            return false;
    }
    return true;
}

// Component Comp's samples for grid row Y and columns Image.x0 ... x1 - 1, one a pixel: its
// own row where it is not subsampled across, else repeated into Out.
const std::int32_t* UpsampledRow(const opj_image_comp_t& Comp, const opj_image_t& Image,
                                 std::int64_t Y, std::int32_t* Out) {
    // Comp.y0 counts the component's own rows, so it is subtracted after the division: with dy = 2
    // and Comp.y0 = 256, grid row 515 is 257 - 256 = row 1. The clamp keeps to the plane's edge
    // rows.
    const std::int64_t Row =
        std::clamp<std::int64_t>(Y / Comp.dy - std::int64_t(Comp.y0), 0, Comp.h - 1);
    const std::int32_t* In = Comp.data + Row * std::int64_t(Comp.w);
    const std::uint32_t Pixels = Image.x1 - Image.x0;
    // A full-resolution plane that is too narrow takes the loop below instead, which repeats its
    // last column.
    if (Comp.dx == 1 && Comp.w >= Pixels)
        return In;
    for (std::uint32_t X = 0; X < Pixels; ++X) {
        const std::int64_t Column = std::int64_t(Image.x0 + X) / Comp.dx - std::int64_t(Comp.x0);
        Out[X] = In[std::clamp<std::int64_t>(Column, 0, Comp.w - 1)];
    }
    return Out;
}

template <class TSample>
void Interleave(const TJ2kPixels& Pixels, const std::int32_t* const* Planes, std::size_t Width,
                TSample* Out) {
    const int Count = Pixels.Components;
    // Samples are clamped before the cast, which would otherwise wrap: 300 at 8 bits becomes 255,
    // not 44.
    const int Upper = (1 << Pixels.Layout.BitsPerSample) - 1;
    if (Pixels.Sycc) {
        const int Offset = 1 << (Pixels.Layout.BitsPerSample - 1);
        for (std::size_t X = 0; X < Width; ++X) {
            std::int32_t Rgb[3];
            SyccToRgb(Offset, Upper, Planes[0][X], Planes[1][X], Planes[2][X], Rgb);
            for (int C = 0; C < 3; ++C)
                Out[X * Count + C] = TSample(Rgb[C]);
            // Alpha is no part of the colour conversion and is only clamped.
            for (int C = 3; C < Count; ++C)
                Out[X * Count + C] = TSample(std::clamp(Planes[C][X], 0, Upper));
        }
        return;
    }
    for (int C = 0; C < Count; ++C)
        for (std::size_t X = 0; X < Width; ++X)
            Out[X * Count + C] = TSample(std::clamp(Planes[C][X], 0, Upper));
}

} // namespace

bool ConvertJpeg2000Rows(const TJ2kPixels& Pixels, const opj_image_t& Image, std::int64_t X0,
                         std::int64_t Top, std::int64_t End, TColor Background, std::uint8_t* Bgr,
                         std::size_t Stride, TJ2kScratch& Scratch) {
    if (!Matches(Pixels, Image))
        return false;
    const std::size_t Width = Image.x1 - Image.x0;
    // One stretch of Width samples a component, so that the planes of a row do not overwrite each
    // other.
    Scratch.Upsampled.resize(Width * std::size_t(Pixels.Components));
    Scratch.Samples.resize(RowBytesOf(Pixels.Layout, int(Width)));
    // Only rows in both the request and the image are written; with no overlap the result is still
    // true and Bgr is left alone.
    const std::int64_t First = std::max<std::int64_t>(Top, Image.y0);
    const std::int64_t Last = std::min<std::int64_t>(End, Image.y1);
    for (std::int64_t Y = First; Y < Last; ++Y) {
        std::array<const std::int32_t*, 4> Planes{};
        for (int C = 0; C < Pixels.Components; ++C)
            Planes[std::size_t(C)] =
                UpsampledRow(Image.comps[C], Image, Y, Scratch.Upsampled.data() + C * Width);
        if (Pixels.Layout.BitsPerSample == 8)
            Interleave(Pixels, Planes.data(), Width, Scratch.Samples.data());
        else
            Interleave(Pixels, Planes.data(), Width,
                       reinterpret_cast<std::uint16_t*>(Scratch.Samples.data()));
        // Bgr stands for pixel X0 of row Top, and X0 must not exceed Image.x0. With X0 = 0, Top =
        // 100 and an image starting at column 256, row 103 goes to 3 * Stride + 768.
        ConvertRow(Pixels.Layout, Scratch.Samples.data(), int(Width), Background,
                   Bgr + std::size_t(Y - Top) * Stride + 3 * std::size_t(Image.x0 - X0));
    }
    return true;
}

} // namespace zentrova
