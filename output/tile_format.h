// TTileFormat: how a pyramid's tiles are encoded, and everything that differs with it: the
// encoder, the files' suffix, the name a description gives it (Deep Zoom's Format, IIIF's
// format) and how a file of it is told whole. The run, the layouts, the resume and the gather ask
// it instead of each knowing the formats, and the TIFF layout asks it for its directories' fields.
// The default, JPEG at 90, is what every run wrote before there was a choice, and a run without a
// pyramid always writes it. A plain value; its encoder is safe on concurrent calls with different
// tiles and buffers.
#pragma once

#include "jpeg_encoder.h"
#include "tiff_structure.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova {

enum class TTileFormatKind { Jpeg, Webp };

// The least quality at which WebP tiles of the benchmark's photograph reach the SSIM of its
// JPEG q90 tiles (bench/webp_quality, bench/RESULTS.md): the same fidelity in fewer bytes.
inline constexpr int WebpQuality = 95;

struct TTileFormat {
    TTileFormatKind Kind = TTileFormatKind::Jpeg;
    int Quality = JpegQuality;

    // The format at its default quality.
    static TTileFormat Of(TTileFormatKind Kind);

    bool IsDefault() const { return *this == TTileFormat{}; }
    // "jpeg" or "webp", as --tile-format names it.
    const char* Name() const;
    // "jpg" or "webp": the files' suffix, Deep Zoom's Format and IIIF's format.
    const char* Suffix() const;
    // Whether File ends in this format's suffix.
    bool Names(std::string_view File) const;
    // Below the size of any whole file of this format.
    std::int64_t MinimumBytes() const;
    // Whether the Size bytes of Path hold what a whole file of this format starts and ends with
    // (a JPEG's SOI and EOI; a WebP's RIFF header, whose length is the file's).
    bool LooksWhole(const std::string& Path, std::int64_t Size) const;
    // What a pyramidal TIFF's directories say of tiles of this format (tiff_structure.h): JPEG's
    // abbreviated streams, 4:2:0, with their tables; WebP's whole files of the tile's full size,
    // compressed 50001 (libtiff 4.0.10 on), RGB with an alpha that the tiles leave opaque.
    TTiffTileFields TiffFields() const;
    // Out receives the tile as a whole file of this format; Stream only matters for JPEG.
    void Encode(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out,
                TJpegStream Stream = TJpegStream::Interchange) const;

    bool operator==(const TTileFormat&) const = default;
};

// The kind --tile-format names; false for any other name.
bool ParseTileFormatName(std::string_view Name, TTileFormatKind& Kind);

} // namespace zentrova
