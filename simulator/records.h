// The field table of each scan-core record the simulator reads from a
// scenario or writes to the trace.  A table lists its fields in the order
// they are read and traced; the static_asserts below fail the build when
// the interface header gains a member a table lacks (see first_gap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_table.h"
#include "scancore/scancore_api.h"

namespace sim {

#define SIM_CAP(path) SIM_MEMBER(scancore::DevCapV1, path)

// Resolutions a scenario's caps get when it has no "resolutions" key; a given list replaces them
// entirely and the entries past its end read 0.
inline constexpr std::uint32_t kDefaultResolutions[] = {100, 150, 200, 300, 400, 600};
// Paper sizes likewise, but its list entry also names paperSizeCount, which receives the number of
// entries read: "paperSizes": [0, 2] gives paperSizes {0, 2, 0, ...} and paperSizeCount 2.
inline constexpr std::uint32_t kDefaultPaperSizes[] = {0, 1, 2};

// Read from the "blankLevel" object inside "caps" through the object entry below, into the same
// DevCapV1; the keys are cap, min, def and max, while the zero entry takes no key, so a scenario
// cannot name the reserved member.
inline constexpr Field kBlankLevelFields[] = {
    number("cap", SIM_CAP(blankLevel.cap), 2),
    number("min", SIM_CAP(blankLevel.levelMin), 1),
    number("def", SIM_CAP(blankLevel.levelDef), 5),
    number("max", SIM_CAP(blankLevel.levelmax), 9),
    zero(SIM_CAP(blankLevel.reserved)),
};

// What QueryDeviceCapabilities reports: the scenario's "caps" over the
// default device.
inline constexpr Field kCapsFields[] = {
    zero(SIM_CAP(reserved0)),
    number("category", SIM_CAP(DeviceCategory), 1),
    zero(SIM_CAP(reserved1)),
    list("resolutions", SIM_CAP(resolutions), kDefaultResolutions),
    flag("bw", SIM_CAP(colorBlackWhite), 1),
    flag("grayDiffusion", SIM_CAP(colorGrayDiffusion), 1),
    flag("trueGray", SIM_CAP(colorTrueGray), 1),
    zero(SIM_CAP(reserved2)),
    flag("color24", SIM_CAP(color24), 1),
    zero(SIM_CAP(reserved3)),
    number("unit", SIM_CAP(maxSize.unit), 1),
    number("fbWidth", SIM_CAP(maxSize.fbWidth), 21590),
    number("fbHeight", SIM_CAP(maxSize.fbHeight), 29700),
    number("adfWidth", SIM_CAP(maxSize.adfWidth), 21590),
    number("adfHeight", SIM_CAP(maxSize.adfHeight), 35560),
    number("adfDuplexWidth", SIM_CAP(maxSize.adfDuplexWidth), 21590),
    number("adfDuplexHeight", SIM_CAP(maxSize.adfDuplexHeight), 35560),
    zero(SIM_CAP(maxSize.reserved)),
    copy(SIM_CAP(secondSize), SIM_CAP(maxSize)),  // the simulated device has one set of sizes
    list("paperSizes", SIM_CAP(paperSizes), kDefaultPaperSizes, SIM_CAP(paperSizeCount)),
    zero(SIM_CAP(customSize)),
    zero(SIM_CAP(reserved4)),
    flag("flatbed", SIM_CAP(flatbed), 1),
    flag("adf", SIM_CAP(adf), 1),
    flag("adfDuplex", SIM_CAP(adfDuplex), 1),
    flag("cardSlot", SIM_CAP(cardSlot), 0),
    zero(SIM_CAP(reserved5)),
    number("adfAlignment", SIM_CAP(adfAlignment), 1),
    zero(SIM_CAP(reserved6)),
    number("marginUnit", SIM_CAP(margin.unit), 1),
    number("marginLeft", SIM_CAP(margin.marginLeft), 0),
    number("marginTop", SIM_CAP(margin.marginTop), 0),
    number("marginRight", SIM_CAP(margin.marginRight), 0),
    number("marginBottom", SIM_CAP(margin.marginBottom), 0),
    number("deskew", SIM_CAP(deskew.cap), 2),
    zero(SIM_CAP(deskew.reserved)),
    number("autoCrop", SIM_CAP(autoCrop), 0),
    zero(SIM_CAP(reserved7)),
    all("groundColor", SIM_EACH(scancore::DevCapV1, groundColor, cap), 0),
    zero(SIM_EACH(scancore::DevCapV1, groundColor, reserved)),
    zero(SIM_CAP(reserved8)),
    number("multifeedDetect", SIM_CAP(multifeedDetect), 2),
    number("blankRemoval", SIM_CAP(blankRemoval.cap), 2),
    zero(SIM_CAP(blankRemoval.reserved)),
    object("blankLevel", kBlankLevelFields),
    zero(SIM_CAP(reserved9)),
    zero(SIM_CAP(reserved10)),
};
// A new DevCapV1 member needs its own entry here, in its place in the order, even if only a zero
// entry; otherwise the build stops at this line.
static_assert(first_gap<scancore::DevCapV1>(kCapsFields) == kNoGap, "kCapsFields lacks a DevCapV1 member");

#undef SIM_CAP

// A traced member whose trace key is its path in the record.
#define SIM_TRACED(Record, path) ::sim::traced(#path, SIM_MEMBER(Record, path))
// Traces a ScanParam member under its member path, so the key reads like
// "scanAreaInfo.selectArea.width".
#define SIM_SCAN(path) SIM_TRACED(scancore::ScanParam, path)
// Reserved ScanParam members take a zero entry with no trace key, so they fill their place for the
// gap check without showing on the trace line.
#define SIM_SCAN_ZERO(path) ::sim::zero(SIM_MEMBER(scancore::ScanParam, path))

// StartScanning's parameters as its trace line shows them.
inline constexpr Field kScanParamTrace[] = {
    SIM_SCAN(resolutionX),
    SIM_SCAN(resolutionY),
    SIM_SCAN(colortype),
    SIM_SCAN(scanAreaInfo.papertype),
    SIM_SCAN(scanAreaInfo.customPaperSize.size.x),
    SIM_SCAN(scanAreaInfo.customPaperSize.size.y),
    SIM_SCAN(scanAreaInfo.customPaperSize.unit),
    SIM_SCAN(scanAreaInfo.areaSelected),
    SIM_SCAN_ZERO(scanAreaInfo.reserved),
    SIM_SCAN(scanAreaInfo.selectArea.offsetX),
    SIM_SCAN(scanAreaInfo.selectArea.offsetY),
    SIM_SCAN(scanAreaInfo.selectArea.width),
    SIM_SCAN(scanAreaInfo.selectArea.height),
    SIM_SCAN(scanAreaInfo.selectArea.unit),
    SIM_SCAN(brightness),
    SIM_SCAN(contrast),
    SIM_SCAN(duplextype),
    SIM_SCAN(paperSource),
    SIM_SCAN(landscapeMode),
    SIM_SCAN_ZERO(reserved0),
    SIM_SCAN(enhanced.autoCrop),
    SIM_SCAN(enhanced.deskew),
    SIM_SCAN_ZERO(enhanced.reserved0),
    SIM_SCAN(enhanced.imageMerge),
    SIM_SCAN_ZERO(enhanced.reserved1),
    traced("blankRemoval.remove", SIM_MEMBER(scancore::ScanParam, enhanced.blankRemoval.remove)),
    SIM_SCAN_ZERO(enhanced.blankRemoval.reserved),
    traced("blankRemoval.level", SIM_MEMBER(scancore::ScanParam, enhanced.blankRemoval.level)),
    SIM_SCAN_ZERO(enhanced.reserved2),
    SIM_SCAN(enhanced.multifeedDetect),
    SIM_SCAN_ZERO(enhanced.reserved3),
    SIM_SCAN_ZERO(reserved1),
};
// The two blankRemoval entries spelled out with shorter keys still name their members, so they
// close their places for this check like any SIM_SCAN entry.
static_assert(first_gap<scancore::ScanParam>(kScanParamTrace) == kNoGap, "kScanParamTrace lacks a ScanParam member");

#undef SIM_SCAN
#undef SIM_SCAN_ZERO

// SelectDevice's record as its trace line shows it.
inline constexpr Field kDeviceSelectTrace[] = {
    SIM_TRACED(scancore::DeviceSelectInfo, kind),           SIM_TRACED(scancore::DeviceSelectInfo, code),
    SIM_TRACED(scancore::DeviceSelectInfo, name),           SIM_TRACED(scancore::DeviceSelectInfo, address),
    SIM_TRACED(scancore::DeviceSelectInfo, vendorId),       SIM_TRACED(scancore::DeviceSelectInfo, productId),
    zero(SIM_MEMBER(scancore::DeviceSelectInfo, reserved)),
};
// DeviceSelectInfo gets the same check; SelectDevice traces these members in this order, and the
// reserved member is not traced.
static_assert(first_gap<scancore::DeviceSelectInfo>(kDeviceSelectTrace) == kNoGap,
              "kDeviceSelectTrace lacks a DeviceSelectInfo member");

#undef SIM_TRACED

}  // namespace sim
