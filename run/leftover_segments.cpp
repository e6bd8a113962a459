/*
 * Scans a folder once and reports the segment-like files that a run with the given top level would
 * not overwrite. CellOf turns a name into numbers, WrittenByRun decides whether the run covers
 * that cell, and OrderKey ranks what remains so that the first and last names can be kept without
 * storing the list.
 */
#include "leftover_segments.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <tuple>

namespace zentrova {

namespace {

using TCell = std::array<int, 3>; // level, column, row

// The cell a name Segment_<z>_<x>_<y>.jpg stands for, written as a run writes it (decimal, no
// sign, no leading zero); nothing for any other name.
std::optional<TCell> CellOf(const std::string& Name) {
    static const std::string Prefix = "Segment_", Suffix = ".jpg";
    if (!Name.starts_with(Prefix) || !Name.ends_with(Suffix))
        return std::nullopt;
    const char* At = Name.data() + Prefix.size();
    const char* const End = Name.data() + Name.size() - Suffix.size();
    TCell Cell{};
    for (std::size_t Part = 0; Part < Cell.size(); ++Part) {
        // Every number but the first needs an underscore before it; testing for End first keeps
        // the read within the name.
        if (Part > 0 && (At == End || *At++ != '_'))
            return std::nullopt;
        const char* const Digits = At;
        const auto [Stop, Error] = std::from_chars(At, End, Cell[Part]);
        // from_chars accepts a minus sign and leading zeros, which a run does not write: "0"
        // passes, "007" is refused. A number too large for int comes back as an error.
        if (Error != std::errc() || *Digits == '-' || (*Digits == '0' && Stop - Digits > 1))
            return std::nullopt;
        At = Stop;
    }
    if (At != End)
        return std::nullopt;
    return Cell;
}

bool WrittenByRun(const std::optional<TCell>& Cell, int TopLevel, bool Pyramid) {
    if (!Cell)
        return false;
    const auto [Level, Column, Row] = *Cell;
    const bool LevelWritten = Level == TopLevel || (Pyramid && Level >= 0 && Level < TopLevel);
    // The bound of 31 is tested before the shifts, which would overflow an int beyond it. At level
    // 3, columns and rows 0 to 7 pass.
    return LevelWritten && Level < 31 && Column < (1 << Level) && Row < (1 << Level);
}

// Orders cells by level, column and row, and names that are no cell after them by name.
auto OrderKey(const std::optional<TCell>& Cell, const std::string& Name) {
    // False sorts before true, so cells come first; as numbers, level 2 precedes level 10, which
    // text order would reverse.
    return std::make_tuple(!Cell, Cell.value_or(TCell{}), Name);
}

} // namespace

TLeftoverSegments LeftoverSegments(const std::string& Folder, int TopLevel, bool Pyramid) {
    TLeftoverSegments Leftover;
    std::error_code Error;
    std::filesystem::directory_iterator Entries(Folder, Error);
    if (Error)
        return Leftover;
    for (const auto& Entry : Entries) {
        const std::string Name = Entry.path().filename().string();
        if (!Name.starts_with("Segment_") || !Name.ends_with(".jpg"))
            continue;
        const auto Cell = CellOf(Name);
        if (WrittenByRun(Cell, TopLevel, Pyramid))
            continue;
        // Directory order is unspecified, so both ends are tracked; the first leftover found sets
        // both.
        if (Leftover.Count == 0 ||
            OrderKey(Cell, Name) < OrderKey(CellOf(Leftover.First), Leftover.First))
            Leftover.First = Name;
        if (Leftover.Count == 0 ||
            OrderKey(CellOf(Leftover.Last), Leftover.Last) < OrderKey(Cell, Name))
            Leftover.Last = Name;
        ++Leftover.Count;
    }
    return Leftover;
}

} // namespace zentrova
