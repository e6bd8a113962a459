// TPngInflater: the filtered rows of a non-interlaced PNG, each with its filter byte first,
// inflated by zlib from the file's IDAT chunks on a thread of its own, so that inflating, which
// only one thread can do, overlaps unfiltering and converting on the reader's. The thread runs
// at most SlotCount slots of rows ahead of the reader (memory: SlotCount x about 1 MiB, at least
// one row each). Every chunk's CRC and the stream's Adler-32 are checked, the latter on the
// reader's thread as it takes the rows; a failure (damaged or short data, a read error) surfaces,
// as EInvalidGraphic naming the file, from the Next call that needs its rows, the rows before it
// being whole. Next is called by one thread at a time; the destructor stops the inflating thread
// and waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentrova {

struct TPngRows {
    std::uint8_t* Data = nullptr; // Rows of RowBytes + 1 bytes, the filter byte first
    int Count = 0;
};

class TPngInflater {
  public:
    // Starts inflating the Height rows of RowBytes bytes (without their filter bytes) of the PNG
    // file Descriptor, named FileName in failures; its chunks start at byte 8.
    TPngInflater(std::string FileName, int Descriptor, std::size_t RowBytes, int Height);
    ~TPngInflater();
    TPngInflater(const TPngInflater&) = delete;
    TPngInflater& operator=(const TPngInflater&) = delete;

    // The next rows, at least one; they are the caller's to change until the next call. Only
    // as many calls as the image has rows to give.
    TPngRows Next();

  private:
    struct TSlot {
        std::vector<std::uint8_t> Bytes;
        int Count = 0;
        std::exception_ptr Failure;
        std::optional<std::uint32_t> Adler; // the stream's, on its last rows
    };
    static constexpr int SlotCount = 4;

    void Inflate();
    bool WaitForFreeSlot();
    void Publish();

    std::string FFileName;
    int FDescriptor;
    std::size_t FRowBytes;
    int FHeight;
    int FRowsPerSlot;
    std::vector<TSlot> FSlots;
    std::mutex FLock;
    std::condition_variable FChanged;
    long FFilled = 0;   // slots the thread has filled
    long FReleased = 0; // slots the reader has finished with
    bool FHolding = false;
    std::uint32_t FAdler = 1; // of the rows handed out, computed on the reader's thread
    bool FStopping = false;
    std::thread FThread; // last: starts once the rest is ready
};

} // namespace zentrova
