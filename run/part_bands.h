// PartBands: how an image cut as N parts (--part K/N) shares its grid out. Each part takes one
// band of whole grid rows, the bands in order from the top, covering the grid once; a band may
// be empty when there are more parts than rows to give. The bands are cut by modelled work, not
// by rows, so that a wide image's parts, whose lower grid rows are blank, take about equal time:
// a cell that holds image pixels costs what reading, encoding and halving it takes, a blank
// cell what writing a file of a reused encoding takes (the weights below, measured).
//
// Every band starts and ends on a multiple of 2^a rows, the alignment. A part writes every
// pyramid tile that lies wholly within its band; a tile row that a band's edge cuts is made by
// the gather from the pixel rows each part computed of it. So a finer alignment balances the
// parts better and leaves the gather more rows to encode. The alignment is chosen per image
// and N: among those from 2^max(0, p-8) rows (the finest at which a band's share of every level
// is whole pixel rows) to the whole grid, the ones whose largest part is within 25 % of the
// mean, or no worse than the finest alignment's when none is; of these, the one with the least
// modelled span (the largest part plus the gather), the coarser on a tie. Within an alignment,
// the bands are those whose heaviest is the lightest possible, each aiming at an equal share of
// the work below the bands before it.
#pragma once

#include <cstdint>
#include <vector>

namespace zentrova {

// Modelled cost of a cell or tile, in microseconds of a part's wall time on a machine of many
// cores (15, measured): an image cell read, encoded and halved into the levels below, its
// encoding shared by every core; a blank cell, whose encoding is reused and whose file is named
// one at a time however many cores there are, which is why it weighs more than its CPU time
// suggests; a tile the gather encodes from parts' pixel rows (no source to read).
inline constexpr double ImageCellCost = 80;
inline constexpr double BlankCellCost = 23;
inline constexpr double GatheredTileCost = 350;

struct TPartBands {
    int SizePower = 0;        // p: the grid is 2^p rows
    int Alignment = 1;        // 2^a rows
    std::vector<int> Starts;  // N + 1 rows: band K is [Starts[K], Starts[K + 1])
    std::vector<double> Work; // each part's modelled work
    double GatherWork = 0;    // the gather's modelled work

    int Parts() const { return int(Work.size()); }
    double TotalWork() const;
    double LargestWork() const;
};

// The bands of an image of ImageColumns x ImageRows cells in a grid of 2^SizePower, cut as
// Parts parts (1 ... 2^SizePower), with or without a pyramid (without one the gather encodes
// nothing).
TPartBands PartBandsOf(int SizePower, int ImageColumns, int ImageRows, int Parts, bool Pyramid);

// The same bands with a given alignment (2^Alignment rows), for comparing alignments.
TPartBands PartBandsAligned(int SizePower, int ImageColumns, int ImageRows, int Parts, bool Pyramid,
                            int AlignmentPower);

} // namespace zentrova
