// How an image's parts share its grid, judged from outside the rule: for a table of image shapes
// and part counts, the bands cover the grid once in order, on multiples of an alignment at which
// every level's share is whole pixel rows, and the largest part's modelled work is within 25 %
// of the mean, or, where no cut into whole rows can be, near the best one (found here by brute
// force).
#include "part_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace zentrova {
namespace {

struct TShape {
    const char* Name;
    int SizePower;
    int Columns; // image cells across
    int Rows;    // image cells down
};

const TShape Shapes[] = {
    {"1:1", 4, 16, 16},
    {"1:1, not a full grid", 5, 20, 20},
    {"2:1", 5, 32, 16},
    {"3:1", 5, 32, 11},
    {"3:1, 98304 x 32768", 9, 384, 128},
    {"10:1", 5, 32, 4},
    {"10:1, 98304 x 9830", 9, 384, 39},
    {"1:3", 5, 11, 32},
    {"one grid row", 0, 1, 1},
    {"one image row of two", 1, 2, 1},
    {"1:1, 16384 x 16384", 6, 64, 64},
};

// The work of each top-level grid row, weighed as the rule weighs cells.
std::vector<double> RowWork(const TShape& Shape) {
    const int Side = 1 << Shape.SizePower;
    std::vector<double> Work(Side);
    for (int Row = 0; Row < Side; ++Row) {
        const int Image = Row < Shape.Rows ? Shape.Columns : 0;
        Work[Row] = Image * ImageCellCost + (Side - Image) * BlankCellCost;
    }
    return Work;
}

// The least possible largest part when Parts bands of whole units of Unit rows share Work.
double BestLargestPart(const std::vector<double>& Work, int Unit, int Parts) {
    std::vector<double> Units;
    for (std::size_t Row = 0; Row < Work.size(); Row += Unit) {
        double Sum = 0;
        for (int Within = 0; Within < Unit; ++Within)
            Sum += Work[Row + Within];
        Units.push_back(Sum);
    }
    const std::size_t Count = Units.size();
    const double Infinite = std::numeric_limits<double>::infinity();
    // Best[K][U]: the least largest part of the first U units cut into K bands.
    std::vector<std::vector<double>> Best(Parts + 1, std::vector<double>(Count + 1, Infinite));
    Best[0][0] = 0;
    for (int K = 1; K <= Parts; ++K)
        for (std::size_t End = 0; End <= Count; ++End) {
            double Band = 0;
            for (std::size_t Start = End + 1; Start-- > 0;) {
                if (Start < End)
                    Band += Units[Start];
                Best[K][End] = std::min(Best[K][End], std::max(Best[K - 1][Start], Band));
            }
        }
    return Best[Parts][Count];
}

TEST(PartBands, CoverTheGridOnceAlignedAndShareTheWork) {
    for (const TShape& Shape : Shapes) {
        const int Side = 1 << Shape.SizePower;
        const std::vector<double> Work = RowWork(Shape);
        for (const bool Pyramid : {false, true})
            for (int Parts = 1; Parts <= std::min(17, Side); ++Parts) {
                SCOPED_TRACE(std::string(Shape.Name) + (Pyramid ? ", pyramid" : "") + ", " +
                             std::to_string(Parts) + " parts");
                const TPartBands Bands =
                    PartBandsOf(Shape.SizePower, Shape.Columns, Shape.Rows, Parts, Pyramid);
                ASSERT_EQ(Bands.Parts(), Parts);
                ASSERT_EQ(Bands.Starts.size(), std::size_t(Parts + 1));
                EXPECT_EQ(Bands.Starts.front(), 0);
                EXPECT_EQ(Bands.Starts.back(), Side);
                const int Finest = 1 << std::max(0, Shape.SizePower - 8);
                EXPECT_EQ(Bands.Alignment & (Bands.Alignment - 1), 0);
                EXPECT_GE(Bands.Alignment, Finest);
                double Total = 0;
                for (int Part = 0; Part < Parts; ++Part) {
                    const int First = Bands.Starts[Part], End = Bands.Starts[Part + 1];
                    EXPECT_LE(First, End);
                    EXPECT_EQ(First % Bands.Alignment, 0);
                    double Band = 0;
                    for (int Row = First; Row < End; ++Row)
                        Band += Work[Row];
                    EXPECT_DOUBLE_EQ(Bands.Work[Part], Band);
                    Total += Band;
                }
                const double Mean = Total / Parts;
                const double Largest = Bands.LargestWork();
                if (Parts > Shape.Rows)
                    continue;
                // Whole rows cannot always be shared within 25 %: 16 rows in 15 parts leave one
                // part two rows. There the rule must come within one row of the best cut.
                const double Best = BestLargestPart(Work, Finest, Parts);
                const double Row = *std::max_element(Work.begin(), Work.end()) * Finest;
                EXPECT_LE(Largest, std::max(1.25 * Mean, Best + Row) * (1 + 1e-9))
                    << "largest " << Largest / Mean << " x the mean, the best cut " << Best / Mean;
                if (Best <= 1.1 * Mean) {
                    EXPECT_LE(Largest, 1.25 * Mean * (1 + 1e-9));
                }
            }
    }
}

// A square image's rows all weigh the same, so a power-of-two count of parts takes the grid's
// own halves, quarters, ...: bands that no lower tile row crosses but the few of the top levels,
// and nothing for the gather to stack but those.
TEST(PartBands, ASquareImageInPowersOfTwoTakesEqualAlignedBands) {
    for (const int Parts : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(std::to_string(Parts) + " parts");
        const TPartBands Bands = PartBandsOf(9, 512, 512, Parts, true);
        EXPECT_EQ(Bands.Alignment, 512 / Parts);
        for (int Part = 0; Part <= Parts; ++Part)
            EXPECT_EQ(Bands.Starts[Part], Part * 512 / Parts);
    }
}

// The 3 : 1 panorama's image fills the grid's top quarter: its parts must not be the grid's
// sixteenths, which leave the image to four parts and only blank cells to the other twelve.
TEST(PartBands, AWidePanoramaSharesItsImageRowsAmongMostParts) {
    const TPartBands Bands = PartBandsOf(9, 384, 128, 16, true);
    int WithImage = 0;
    for (int Part = 0; Part < 16; ++Part)
        WithImage += Bands.Starts[Part] < 128;
    EXPECT_GE(WithImage, 8);
    EXPECT_LE(Bands.LargestWork(), 1.25 * Bands.TotalWork() / 16);
    // The largest part and the gather after it take at most 1 / (0.7 x 16) of one run's work.
    EXPECT_GE(Bands.TotalWork() / (Bands.LargestWork() + Bands.GatherWork), 0.7 * 16);
}

TEST(PartBands, RefusesCountsItCannotCut) {
    EXPECT_THROW(PartBandsOf(2, 4, 4, 0, false), std::invalid_argument);
    EXPECT_THROW(PartBandsOf(2, 4, 4, 5, false), std::invalid_argument);
}

} // namespace
} // namespace zentrova
