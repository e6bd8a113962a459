// Files the benchmarks work on: a photograph decoded to a 24-bit BMP, and wider bitmaps made
// from that photograph's rows. Failures throw std::runtime_error; a benchmark binary reports
// them and stops.
#pragma once

#include <string>

namespace zentrova::bench {

// The photograph to benchmark with: $ZENTROVA_BENCH_PHOTO, else a detailed photograph of the
// mate-backgrounds package.
std::string BenchPhoto();

// Decodes the JPEG at Photo into a bottom-up 24-bit BMP at Bitmap with djpeg.
void DecodePhotoToBmp(const std::string& Photo, const std::string& Bitmap);

// A bottom-up 24-bit BMP of Width x Height pixels whose file rows repeat the pixel bytes of
// the rows of the BMP at Photo, so every cell read from it holds photographic content.
void WidenPhotoBmp(const std::string& Photo, const std::string& Bitmap, int Width, int Height);

} // namespace zentrova::bench
