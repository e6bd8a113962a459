// Recording stand-ins for the pass's progress bar, message box and segment sink.
#pragma once

#include "division_pass.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova::test {

class TRecordingProgressBar : public IProgressBar {
  public:
    int Max() const override { return FMax; }
    void SetMax(int Value) override {
        FMax = Value;
        Events.push_back("Max=" + std::to_string(Value));
    }
    void SetPosition(int Value) override { Events.push_back(std::to_string(Value)); }

    std::vector<std::string> Events;

  private:
    int FMax = 100;
};

class TRecordingMessageBox : public IMessageBox {
  public:
    void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
    std::vector<std::string> Messages;
};

struct THandOver {
    std::string FileName;
    std::vector<std::uint8_t> Pixels; // rows top-down, 3 x Width bytes each
};

// Keeps a copy of every tile handed over, or counts them only.
class TRecordingSink : public ISegmentSink {
  public:
    explicit TRecordingSink(std::vector<THandOver>& HandOvers) : FHandOvers(HandOvers) {}
    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell&) override {
        THandOver HandOver{FileName, {}};
        for (int Row = 0; Row < Tile.Height(); ++Row) {
            const std::uint8_t* Line = Tile.ScanLine(Row);
            HandOver.Pixels.insert(HandOver.Pixels.end(), Line, Line + 3 * Tile.Width());
        }
        FHandOvers.push_back(std::move(HandOver));
    }
    void Flush() override {}

  private:
    std::vector<THandOver>& FHandOvers;
};

} // namespace zentrova::test
