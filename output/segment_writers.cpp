/*
 * Binds the tile format, stream kind and optional counter into one encoder, then moves it and the
 * store into the sink that the thread count selects.
 */
#include "segment_writers.h"

#include "jpeg_encoder.h"
#include "jpeg_segment_writer.h"
#include "parallel_segment_writer.h"
#include "segment_file.h"

#include <thread>

namespace zentrova {

std::unique_ptr<ISegmentSink> CreateSegmentWriter(unsigned Threads,
                                                  std::atomic<std::uint64_t>* EncodedCount,
                                                  TSegmentStore Store, TJpegStream Stream,
                                                  TTileFormat Format) {
    // Only the counter's address is captured, so the counter must outlive the sink; with workers,
    // several threads may increment it at once.
    TSegmentEncoder Encoder = [EncodedCount, Stream, Format](const TTileBitmap& Tile,
                                                             std::vector<std::uint8_t>& Out) {
        Format.Encode(Tile, Out, Stream);
        if (EncodedCount)
            ++*EncodedCount;
    };
    // Zero lands here too, so Threads - 1 below cannot wrap around.
    if (Threads <= 1)
        return std::make_unique<TJpegSegmentWriter>(std::move(Encoder), std::move(Store));
    return std::make_unique<TParallelSegmentWriter>(Threads - 1, std::move(Encoder),
                                                    std::move(Store));
}

unsigned DefaultWriterThreads() {
    // hardware_concurrency may return 0 when the core count is unknown; the result is then 1.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace zentrova
