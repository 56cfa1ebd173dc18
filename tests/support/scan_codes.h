// The scan mode and scan source ids the tests use.  They are written out as
// numbers on purpose: a test states the numbering it expects instead of
// taking it from the code under test.  Each is checked against the
// backend's own code at build time, so that a number changed on one side
// only stops the build here, naming the id, rather than failing tests far
// from the cause.
#pragma once

#include "backend/binding/scancodes.h"

// Scan mode ids of the capability menus (curModeId, job_mode).
inline constexpr int kModeBW = 0;
inline constexpr int kModeDiffusion = 1;
inline constexpr int kModeGray = 3;
inline constexpr int kModeColor = 5;
inline constexpr int kModeColorFast = 7;
static_assert(kModeBW == code_of(ScanMode::BlackWhite));
static_assert(kModeDiffusion == code_of(ScanMode::GrayDiffusion));
static_assert(kModeGray == code_of(ScanMode::TrueGray));
static_assert(kModeColor == code_of(ScanMode::Color));
static_assert(kModeColorFast == code_of(ScanMode::ColorFast));

// Scan source ids (curSrcId; an entry's id is its place in the menu).
inline constexpr int kSrcFlatBed = 0;
inline constexpr int kSrcAdfCentreDuplex = 9;
inline constexpr int kSrcCardSlotDuplex = 11;
static_assert(kSrcFlatBed == code_of(SourceId::FlatBed));
static_assert(kSrcAdfCentreDuplex == code_of(SourceId::AdfCentreDuplex));
static_assert(kSrcCardSlotDuplex == code_of(SourceId::CardSlotDuplex));
