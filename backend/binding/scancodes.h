// Scan modes and scan sources: the ids of their option menus, the scan-core
// codes they stand for in ScanParam, and how a mode's pages are laid out.
// The numbers are the scan core's; the other modules name them from here.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <type_traits>

#include "scancore/scancore_api.h"

// The number behind a code, as the records store it.
template <class Code>
constexpr std::underlying_type_t<Code> code_of(Code c) {
  return static_cast<std::underlying_type_t<Code>>(c);
}

// Colour types of ScanParam::colortype.
enum class ColorType : std::int32_t {
  None = -2,  // no scan-core code: the mode id is unknown
  BlackWhite = 1,
  GrayDiffusion = 2,
  TrueGray = 3,
  Gray = 4,
  Color = 5,
};
// Paper sources of ScanParam::paperSource; with Device (a push scan) the
// device chooses.
enum class PaperSource : std::int32_t { Device = 0, Flatbed = 1, Feeder = 2, CardSlot = 3 };
// Duplex types of ScanParam::duplextype and PushScanParameter::duplexType.
enum class Duplex : std::int32_t { OneSide = 0, BothSides = 1 };
static_assert(sizeof(ColorType) == sizeof(scancore::ScanParam::colortype));
static_assert(sizeof(PaperSource) == sizeof(scancore::ScanParam::paperSource));
static_assert(sizeof(Duplex) == sizeof(scancore::ScanParam::duplextype));
static_assert(sizeof(Duplex) == sizeof(scancore::PushScanParameter::duplexType));

// Where the paper lies across the paper path; the selection is offset by it.
enum class Alignment : std::int32_t { Centre = 0, Left = 1, Right = 2 };

// ---------------------------------------------------------------------------
// Scan modes: ids of DevCapMenu::mode, curModeId and job_mode
// ---------------------------------------------------------------------------

enum class ScanMode : std::int32_t {
  BlackWhite = 0,
  GrayDiffusion = 1,
  TrueGray = 3,
  Gray = 4,  // the scan core knows it; no menu offers it
  Color = 5,
  ColorFast = 7,
};

struct ScanModeEntry {
  ScanMode mode;
  const char *label;
};

inline constexpr int kModeEntries = 5;
// The mode menu, in menu order.
inline constexpr ScanModeEntry kModeMenu[kModeEntries] = {
    {ScanMode::Color, "24bit Color"},
    {ScanMode::ColorFast, "24bit Color[Fast]"},
    {ScanMode::BlackWhite, "Black & White"},
    {ScanMode::TrueGray, "True Gray"},
    {ScanMode::GrayDiffusion, "Gray[Error Diffusion]"},
};

constexpr const char *scan_mode_label(ScanMode mode) {
  for (const auto &e : kModeMenu)
    if (e.mode == mode) return e.label;
  return "";
}

// How the pages of a mode go out: the frame parameters announce this and
// the delivery writes it.
struct FrameFormat {
  SANE_Frame format;
  SANE_Int depth;    // bits per sample
  SANE_Int samples;  // samples per pixel

  // Bytes of one SANE line `width` pixels wide (whole bytes at one bit); 0
  // for no pixels.  The width may be any page width the scan core reports,
  // so the line is formed in 64 bits, and one longer than a SANE_Int can
  // count reads as the largest count (such a page is never read: the page
  // check refuses its rows).
  constexpr std::int32_t bytes_per_line(std::int32_t width) const {
    if (width <= 0) return 0;
    const std::int64_t pixels = width;
    const std::int64_t bytes = depth == 1 ? (pixels + 7) / 8 : pixels * samples;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(bytes);
  }
};

inline constexpr FrameFormat kOneBitFrame{SANE_FRAME_GRAY, 1, 1};
inline constexpr FrameFormat kGrayFrame{SANE_FRAME_GRAY, 8, 1};
inline constexpr FrameFormat kColorFrame{SANE_FRAME_RGB, 8, 3};

// The frame of a mode id; null for an id that no menu offers.
constexpr const FrameFormat *frame_format(std::int32_t mode) {
  switch (static_cast<ScanMode>(mode)) {
    case ScanMode::BlackWhite:
    case ScanMode::GrayDiffusion:
      return &kOneBitFrame;
    case ScanMode::TrueGray:
      return &kGrayFrame;
    case ScanMode::Color:
    case ScanMode::ColorFast:
      return &kColorFrame;
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Scan sources: ids of DevCapMenu::src (an entry's id is its index) and
// curSrcId
// ---------------------------------------------------------------------------

enum class SourceId : std::int32_t {
  FlatBed,
  FlatBedLeft,
  FlatBedRight,
  FlatBedCentre,
  AdfLeft,
  AdfRight,
  AdfCentre,
  AdfLeftDuplex,
  AdfRightDuplex,
  AdfCentreDuplex,
  CardSlot,
  CardSlotDuplex,
};

struct SourceEntry {
  SourceId id;
  const char *label;
  PaperSource paper;
  Duplex duplex;
  Alignment align;
};

inline constexpr int kSrcEntries = 12;
// The source menu, in id order.
inline constexpr SourceEntry kSourceMenu[kSrcEntries] = {
    {SourceId::FlatBed, "FlatBed", PaperSource::Flatbed, Duplex::OneSide, Alignment::Left},
    {SourceId::FlatBedLeft, "FlatBed(left aligned)", PaperSource::Flatbed, Duplex::OneSide, Alignment::Left},
    {SourceId::FlatBedRight, "FlatBed(right aligned)", PaperSource::Flatbed, Duplex::OneSide, Alignment::Right},
    {SourceId::FlatBedCentre, "FlatBed(center aligned)", PaperSource::Flatbed, Duplex::OneSide, Alignment::Centre},
    {SourceId::AdfLeft, "Automatic Document Feeder(left aligned)", PaperSource::Feeder, Duplex::OneSide,
     Alignment::Left},
    {SourceId::AdfRight, "Automatic Document Feeder(right aligned)", PaperSource::Feeder, Duplex::OneSide,
     Alignment::Right},
    {SourceId::AdfCentre, "Automatic Document Feeder(center aligned)", PaperSource::Feeder, Duplex::OneSide,
     Alignment::Centre},
    {SourceId::AdfLeftDuplex, "Automatic Document Feeder(left aligned,Duplex)", PaperSource::Feeder, Duplex::BothSides,
     Alignment::Left},
    {SourceId::AdfRightDuplex, "Automatic Document Feeder(right aligned,Duplex)", PaperSource::Feeder,
     Duplex::BothSides, Alignment::Right},
    {SourceId::AdfCentreDuplex, "Automatic Document Feeder(center aligned,Duplex)", PaperSource::Feeder,
     Duplex::BothSides, Alignment::Centre},
    {SourceId::CardSlot, "Card Slot", PaperSource::CardSlot, Duplex::OneSide, Alignment::Left},
    {SourceId::CardSlotDuplex, "Card Slot(Duplex)", PaperSource::CardSlot, Duplex::BothSides, Alignment::Left},
};

constexpr bool source_ids_are_indexes() {
  for (int i = 0; i < kSrcEntries; ++i)
    if (code_of(kSourceMenu[i].id) != i) return false;
  return true;
}
static_assert(source_ids_are_indexes());

// The entry of a source id; null for an id outside the menu.
constexpr const SourceEntry *source_entry(std::int32_t id) {
  return id >= 0 && id < kSrcEntries ? &kSourceMenu[id] : nullptr;
}

constexpr const char *source_label(SourceId id) { return kSourceMenu[code_of(id)].label; }
