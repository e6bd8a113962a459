#include "part_bands.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

namespace zentrova {

namespace {

// The work of rows [First, End): the image's rows hold ImageColumns image cells each, every
// other cell is blank.
double RowsWork(int SizePower, int ImageColumns, int ImageRows, int First, int End) {
    const double Cells = double(1 << SizePower);
    const double Image = std::max(0, std::min(End, ImageRows) - First);
    return Image * (ImageColumns * ImageCellCost + (Cells - ImageColumns) * BlankCellCost) +
           (End - First - Image) * Cells * BlankCellCost;
}

// The tiles of the rows that the bands' inner edges cut, each counted once: at level z, the
// edge at grid row E cuts tile row E >> (p - z) unless E is a multiple of 2^(p - z).
double GatherWorkOf(const std::vector<int>& Starts, int SizePower) {
    std::set<std::pair<int, int>> CutRows;
    for (std::size_t Index = 1; Index + 1 < Starts.size(); ++Index) {
        const int Edge = Starts[Index];
        if (Edge == Starts.front() || Edge == Starts.back())
            continue;
        for (int Level = 0; Level < SizePower; ++Level)
            if (Edge % (1 << (SizePower - Level)) != 0)
                CutRows.insert({Level, Edge >> (SizePower - Level)});
    }
    double Tiles = 0;
    for (const auto& [Level, Row] : CutRows)
        Tiles += double(1 << Level);
    return Tiles * GatheredTileCost;
}

// How many bands, none heavier than Most, the units from First on need, each taking all it can.
int BandsNeeded(const std::vector<double>& UnitWork, std::size_t First, double Most) {
    int Bands = 0;
    double Band = 0;
    for (std::size_t Unit = First; Unit < UnitWork.size(); ++Unit) {
        if (Bands == 0 || Band + UnitWork[Unit] > Most) {
            ++Bands;
            Band = 0;
        }
        Band += UnitWork[Unit];
    }
    return Bands;
}

// The least work of the heaviest band when Parts bands of whole units share UnitWork, to a
// millionth: bisected between the heaviest unit and the whole.
double LeastLargestBand(const std::vector<double>& UnitWork, int Parts) {
    double Low = *std::max_element(UnitWork.begin(), UnitWork.end()), High = 0;
    for (const double Work : UnitWork)
        High += Work;
    if (BandsNeeded(UnitWork, 0, Low) <= Parts)
        return Low;
    while (High - Low > 1e-6 * High) {
        const double Middle = (Low + High) / 2;
        (BandsNeeded(UnitWork, 0, Middle) <= Parts ? High : Low) = Middle;
    }
    return High;
}

} // namespace

double TPartBands::TotalWork() const {
    double Total = 0;
    for (const double Part : Work)
        Total += Part;
    return Total;
}

double TPartBands::LargestWork() const {
    return Work.empty() ? 0 : *std::max_element(Work.begin(), Work.end());
}

TPartBands PartBandsAligned(int SizePower, int ImageColumns, int ImageRows, int Parts, bool Pyramid,
                            int AlignmentPower) {
    const int Side = 1 << SizePower;
    if (Parts < 1 || Parts > Side || AlignmentPower < 0 || AlignmentPower > SizePower)
        throw std::invalid_argument("no such bands");
    TPartBands Bands;
    Bands.SizePower = SizePower;
    Bands.Alignment = 1 << AlignmentPower;
    const int Units = Side / Bands.Alignment;
    std::vector<double> UnitWork(Units);
    std::vector<double> Above(Units + 1, 0); // the work above each unit's first row
    for (int Unit = 0; Unit < Units; ++Unit) {
        UnitWork[Unit] = RowsWork(SizePower, ImageColumns, ImageRows, Unit * Bands.Alignment,
                                  (Unit + 1) * Bands.Alignment);
        Above[Unit + 1] = Above[Unit] + UnitWork[Unit];
    }
    const double Most = LeastLargestBand(UnitWork, Parts);
    Bands.Starts.assign(Parts + 1, Side);
    int Unit = 0;
    for (int Part = 0; Part < Parts; ++Part) {
        Bands.Starts[Part] = Unit * Bands.Alignment;
        // Each band aims at an equal share of what is left, never past the least largest band,
        // and leaves the bands after it enough to take the rest.
        const double Target = (Above.back() - Above[Unit]) / (Parts - Part);
        double Band = 0;
        while (Unit < Units && Band + UnitWork[Unit] <= Most) {
            if (Band > 0 && Part + 1 < Parts && Band + UnitWork[Unit] / 2 > Target &&
                BandsNeeded(UnitWork, Unit, Most) <= Parts - Part - 1)
                break;
            Band += UnitWork[Unit++];
        }
    }
    Bands.Work.resize(Parts);
    for (int Part = 0; Part < Parts; ++Part)
        Bands.Work[Part] = Above[Bands.Starts[Part + 1] / Bands.Alignment] -
                           Above[Bands.Starts[Part] / Bands.Alignment];
    if (Pyramid)
        Bands.GatherWork = GatherWorkOf(Bands.Starts, SizePower);
    return Bands;
}

TPartBands PartBandsOf(int SizePower, int ImageColumns, int ImageRows, int Parts, bool Pyramid) {
    const int Finest = std::max(0, SizePower - 8);
    std::vector<TPartBands> Candidates;
    for (int Power = Finest; Power <= SizePower; ++Power)
        Candidates.push_back(
            PartBandsAligned(SizePower, ImageColumns, ImageRows, Parts, Pyramid, Power));
    const double Mean = Candidates.front().TotalWork() / Parts;
    const double Allowed = std::max(1.25 * Mean, Candidates.front().LargestWork());
    const TPartBands* Best = nullptr;
    for (const TPartBands& Bands : Candidates)
        if (Bands.LargestWork() <= Allowed * (1 + 1e-9) &&
            (!Best ||
             Bands.LargestWork() + Bands.GatherWork <= Best->LargestWork() + Best->GatherWork))
            Best = &Bands;
    return *Best;
}

} // namespace zentrova
