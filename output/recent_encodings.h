// TRecentEncodings: the encodings of the last few distinct tiles a writer was handed, by
// ContentStamp, so that a tile handed over again unchanged is not encoded again. Eight are kept:
// a pyramid hands over one tile of each lower level between two of the same level at most, so
// every level keeps its blank tile's encoding. The least recently used one is forgotten first.
// One thread, or under the writer's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>

namespace zentrova {

template <class TEncoding> class TRecentEncodings {
  public:
    static constexpr std::size_t Kept = 8;

    // The encoding kept for Stamp, now the most recent; null when none is kept.
    TEncoding* Find(std::uint64_t Stamp) {
        for (auto Entry = FEntries.begin(); Entry != FEntries.end(); ++Entry) {
            if (Entry->first != Stamp)
                continue;
            if (std::next(Entry) != FEntries.end()) {
                auto Found = std::move(*Entry);
                FEntries.erase(Entry);
                FEntries.push_back(std::move(Found));
            }
            return &FEntries.back().second;
        }
        return nullptr;
    }

    // The place for Stamp's encoding, now the most recent. Once all places are taken it is the
    // least recent one's, with that encoding still in it, so a buffer keeps its capacity.
    TEncoding& Add(std::uint64_t Stamp) {
        if (FEntries.size() < Kept) {
            FEntries.emplace_back(Stamp, TEncoding{});
        } else {
            auto Oldest = std::move(FEntries.front());
            FEntries.pop_front();
            Oldest.first = Stamp;
            FEntries.push_back(std::move(Oldest));
        }
        return FEntries.back().second;
    }

    // Forgets the most recent encoding: the one whose making failed.
    void ForgetNewest() { FEntries.pop_back(); }

  private:
    std::deque<std::pair<std::uint64_t, TEncoding>> FEntries;
};

} // namespace zentrova
