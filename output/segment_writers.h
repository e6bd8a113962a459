// CreateSegmentWriter: the segment sink a front end gives a pass. One thread gives the plain
// TJpegSegmentWriter; N > 1 give a TParallelSegmentWriter with N - 1 workers, the pass's own
// thread being the N-th encoder whenever the workers have a backlog. Both write the same bytes into
// the same files in the same order. When EncodedCount is given, it counts the tiles actually
// encoded (unchanged hand-overs reuse the last encoding). With a Store, the segments' bytes go
// to Store, in order, in place of files. Format: how the tiles are encoded (JPEG q90 unless a
// pyramid asks for another); Stream, for JPEG: whole JFIF files, or abbreviated streams whose
// tables their container holds.
#pragma once

#include "division_pass.h"
#include "jpeg_encoder.h"
#include "segment_file.h"
#include "tile_format.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace zentrova {

std::unique_ptr<ISegmentSink>
CreateSegmentWriter(unsigned Threads, std::atomic<std::uint64_t>* EncodedCount = nullptr,
                    TSegmentStore Store = {}, TJpegStream Stream = TJpegStream::Interchange,
                    TTileFormat Format = {});

// The threads to use when the user names none: one per core.
unsigned DefaultWriterThreads();

} // namespace zentrova
