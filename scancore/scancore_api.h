// The interface of the scan-core library (libLxQkScanCoreApi.so.3).
//
// Every record exchanged with the library is declared here once; the backend
// and the simulator both include this header, so a library built from this
// table lines up with the backend slot by slot and byte by byte.  Layouts are
// little-endian with 64-bit pointers; the static_asserts below pin every size
// and every offset the backend or the library relies on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scancore {

static_assert(sizeof(void *) == 8, "the scan-core records assume 64-bit pointers");

// Connection kinds and second codes of DeviceSelectInfo.
inline constexpr std::int32_t kConnectUsb = 1;
inline constexpr std::int32_t kConnectNet = 2;
inline constexpr std::int32_t kSecondCodeUsb = 2;
inline constexpr std::int32_t kSecondCodeNet = 3;

// What qksdkwrapper_Initialize returns when the library or its factory is missing.
inline constexpr std::uint32_t kLoadFailed = 0x70210002u;

// Values of GetScanStatus.
enum ScanStatus : std::int32_t {
  STANDBY = 0,
  WAITINGNEXTPAGE = 1,
  RECEIVING = 2,
  XFERREADY = 3,
  WAITINGDOCUMENTINSERTION = 4,
  ALLEND = 5,
};

// Capability words use 2 for "supported".
inline constexpr std::int32_t kCapSupported = 2;
// IsAdfInserted reports 2 when a document lies in the feeder.
inline constexpr std::int32_t kAdfInserted = 2;
// DevCapV1::DeviceCategory of a document scanner.
inline constexpr std::int32_t kDocumentScanner = 2;

// Record handed to SelectDevice.
struct DeviceSelectInfo {
  std::int32_t kind;        // kConnectUsb / kConnectNet
  std::int32_t code;        // kSecondCodeUsb / kSecondCodeNet
  char name[128];           // network: the registered SANE device name
  char address[128];        // network: IP address or node name
  std::uint16_t vendorId;   // USB only
  std::uint16_t productId;  // USB only
  std::int32_t reserved;
};
static_assert(sizeof(DeviceSelectInfo) == 272);
static_assert(offsetof(DeviceSelectInfo, kind) == 0);
static_assert(offsetof(DeviceSelectInfo, code) == 4);
static_assert(offsetof(DeviceSelectInfo, name) == 8);
static_assert(offsetof(DeviceSelectInfo, address) == 136);
static_assert(offsetof(DeviceSelectInfo, vendorId) == 264);
static_assert(offsetof(DeviceSelectInfo, productId) == 266);
static_assert(offsetof(DeviceSelectInfo, reserved) == 268);

// Record filled by GetSelectedDevInfo; the backend does not look inside.
struct SelectedDevInfo {
  std::uint8_t raw[272];
};
static_assert(sizeof(SelectedDevInfo) == 272);

// Maximum scan sizes, in the unit named by `unit`
// (0: thousandths of an inch, other: hundredths of a millimetre).
struct DevCapMaxSize {
  std::int32_t fbWidth;
  std::int32_t fbHeight;
  std::int32_t adfWidth;
  std::int32_t adfHeight;
  std::int32_t adfDuplexWidth;
  std::int32_t adfDuplexHeight;
  std::int32_t reserved[2];
  std::int32_t unit;
};
static_assert(sizeof(DevCapMaxSize) == 36);
static_assert(offsetof(DevCapMaxSize, unit) == 32);

struct DevCapMargin {
  std::int32_t marginLeft;
  std::int32_t marginRight;
  std::int32_t marginTop;
  std::int32_t marginBottom;
  std::int32_t unit;
};
static_assert(sizeof(DevCapMargin) == 20);

struct DevCapDeskew {
  std::int32_t cap;
  std::int32_t reserved[2];
};
static_assert(sizeof(DevCapDeskew) == 12);

struct DevCapGroundColor {
  std::int32_t cap;
  std::int32_t reserved;
};
static_assert(sizeof(DevCapGroundColor) == 8);

struct DevCapBlankRemoval {
  std::int32_t cap;
  std::int32_t reserved;
};

struct DevCapBlankLevel {
  std::int32_t cap;
  std::int32_t reserved;
  std::int32_t levelmax;
  std::int32_t levelMin;
  std::int32_t levelDef;
};

// Capability record, layout version 1 (QueryDeviceCapabilities(1, ...)).
struct DevCapV1 {
  std::uint8_t reserved0[136];
  std::int32_t DeviceCategory;
  std::uint8_t reserved1[40];
  std::uint32_t resolutions[11];
  std::uint8_t colorBlackWhite;
  std::uint8_t colorGrayDiffusion;
  std::uint8_t colorTrueGray;
  std::uint8_t reserved2;
  std::uint8_t color24;
  std::uint8_t reserved3[3];
  DevCapMaxSize maxSize;
  DevCapMaxSize secondSize;
  std::uint32_t paperSizes[27];
  std::uint32_t paperSizeCount;
  std::int32_t customSize[3];
  std::uint8_t reserved4[8];
  std::uint8_t flatbed;
  std::uint8_t adf;
  std::uint8_t adfDuplex;
  std::uint8_t cardSlot;
  std::uint8_t reserved5[16];
  std::int32_t adfAlignment;
  std::uint8_t reserved6[12];
  DevCapMargin margin;
  std::int32_t autoCrop;
  DevCapDeskew deskew;
  std::uint8_t reserved7[136];
  DevCapGroundColor groundColor[4];
  std::uint8_t reserved8[260];
  DevCapBlankRemoval blankRemoval;
  DevCapBlankLevel blankLevel;
  std::uint8_t reserved9[12];
  std::int32_t multifeedDetect;
  std::uint8_t reserved10[116];
};
static_assert(sizeof(DevCapV1) == 1096);
static_assert(offsetof(DevCapV1, DeviceCategory) == 136);
static_assert(offsetof(DevCapV1, resolutions) == 180);
static_assert(offsetof(DevCapV1, colorBlackWhite) == 224);
static_assert(offsetof(DevCapV1, colorGrayDiffusion) == 225);
static_assert(offsetof(DevCapV1, colorTrueGray) == 226);
static_assert(offsetof(DevCapV1, color24) == 228);
static_assert(offsetof(DevCapV1, maxSize) == 232);
static_assert(offsetof(DevCapV1, maxSize.fbWidth) == 232);
static_assert(offsetof(DevCapV1, maxSize.fbHeight) == 236);
static_assert(offsetof(DevCapV1, maxSize.adfWidth) == 240);
static_assert(offsetof(DevCapV1, maxSize.adfHeight) == 244);
static_assert(offsetof(DevCapV1, maxSize.adfDuplexWidth) == 248);
static_assert(offsetof(DevCapV1, maxSize.adfDuplexHeight) == 252);
static_assert(offsetof(DevCapV1, maxSize.unit) == 264);
static_assert(offsetof(DevCapV1, secondSize) == 268);
static_assert(offsetof(DevCapV1, paperSizes) == 304);
static_assert(offsetof(DevCapV1, paperSizeCount) == 412);
static_assert(offsetof(DevCapV1, customSize) == 416);
static_assert(offsetof(DevCapV1, flatbed) == 436);
static_assert(offsetof(DevCapV1, adf) == 437);
static_assert(offsetof(DevCapV1, adfDuplex) == 438);
static_assert(offsetof(DevCapV1, cardSlot) == 439);
static_assert(offsetof(DevCapV1, adfAlignment) == 456);
static_assert(offsetof(DevCapV1, margin.marginLeft) == 472);
static_assert(offsetof(DevCapV1, margin.marginRight) == 476);
static_assert(offsetof(DevCapV1, margin.marginTop) == 480);
static_assert(offsetof(DevCapV1, margin.marginBottom) == 484);
static_assert(offsetof(DevCapV1, margin.unit) == 488);
static_assert(offsetof(DevCapV1, autoCrop) == 492);
static_assert(offsetof(DevCapV1, deskew) == 496);
static_assert(offsetof(DevCapV1, groundColor) == 644);
static_assert(offsetof(DevCapV1, groundColor[1]) == 652);
static_assert(offsetof(DevCapV1, groundColor[2]) == 660);
static_assert(offsetof(DevCapV1, groundColor[3]) == 668);
static_assert(offsetof(DevCapV1, blankRemoval.cap) == 936);
static_assert(offsetof(DevCapV1, blankLevel.cap) == 944);
static_assert(offsetof(DevCapV1, blankLevel.levelmax) == 952);
static_assert(offsetof(DevCapV1, blankLevel.levelMin) == 956);
static_assert(offsetof(DevCapV1, blankLevel.levelDef) == 960);
static_assert(offsetof(DevCapV1, multifeedDetect) == 976);

// Scan parameters handed to StartScanning.  Lengths in hundredths of a
// millimetre (unit code 1).
struct ScanSize {
  std::int32_t x;
  std::int32_t y;
};

struct CustomPaperSize {
  ScanSize size;
  std::int32_t unit;
};

struct SelectArea {
  std::int32_t offsetX;
  std::int32_t offsetY;
  std::int32_t width;
  std::int32_t height;
  std::int32_t unit;
};

struct ScanAreaInfo {
  std::int32_t papertype;
  CustomPaperSize customPaperSize;
  std::uint8_t areaSelected;
  std::uint8_t reserved[3];
  SelectArea selectArea;
};

struct BlankRemovalParam {
  std::uint8_t remove;
  std::uint8_t reserved[3];
  std::int32_t level;
};
static_assert(sizeof(BlankRemovalParam) == 8);

// Image enhancements.  The library groups the blank-page settings with them,
// so blankRemoval lives inside this block (at offset 324 of ScanParam).
struct EnhancedParam {
  std::uint8_t autoCrop;
  std::uint8_t deskew;
  std::uint8_t reserved0[150];
  std::int32_t imageMerge;
  std::uint8_t reserved1[96];
  BlankRemovalParam blankRemoval;
  std::uint8_t reserved2[8];
  std::uint8_t multifeedDetect;
  std::uint8_t reserved3[3];
};

struct ScanParam {
  std::int32_t resolutionX;
  std::int32_t resolutionY;
  std::int32_t colortype;
  ScanAreaInfo scanAreaInfo;
  std::int32_t brightness;
  std::int32_t contrast;
  std::int32_t duplextype;
  std::int32_t paperSource;
  std::uint8_t landscapeMode;
  std::uint8_t reserved0[3];
  EnhancedParam enhanced;
  std::uint8_t reserved1[140];
};
static_assert(sizeof(ScanParam) == 484);
static_assert(offsetof(ScanParam, resolutionX) == 0);
static_assert(offsetof(ScanParam, resolutionY) == 4);
static_assert(offsetof(ScanParam, colortype) == 8);
static_assert(offsetof(ScanParam, scanAreaInfo.papertype) == 12);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.size.x) == 16);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.size.y) == 20);
static_assert(offsetof(ScanParam, scanAreaInfo.customPaperSize.unit) == 24);
static_assert(offsetof(ScanParam, scanAreaInfo.areaSelected) == 28);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.offsetX) == 32);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.offsetY) == 36);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.width) == 40);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.height) == 44);
static_assert(offsetof(ScanParam, scanAreaInfo.selectArea.unit) == 48);
static_assert(offsetof(ScanParam, brightness) == 52);
static_assert(offsetof(ScanParam, contrast) == 56);
static_assert(offsetof(ScanParam, duplextype) == 60);
static_assert(offsetof(ScanParam, paperSource) == 64);
static_assert(offsetof(ScanParam, landscapeMode) == 68);
static_assert(offsetof(ScanParam, enhanced.autoCrop) == 72);
static_assert(offsetof(ScanParam, enhanced.deskew) == 73);
static_assert(offsetof(ScanParam, enhanced.imageMerge) == 224);
static_assert(offsetof(ScanParam, enhanced.blankRemoval.remove) == 324);
static_assert(offsetof(ScanParam, enhanced.blankRemoval.level) == 328);
static_assert(offsetof(ScanParam, enhanced.multifeedDetect) == 340);

// Page image record filled by ReadImageData.
struct ScannedBmpData {
  std::uint8_t *pDataPtr;  // first byte of the page's rows; the library owns it
  std::uint32_t dataSize;
  std::uint8_t reserved0[8];
  std::int32_t depth;
  std::int32_t width;
  std::int32_t height;
  std::int32_t bytesPerLine;
  std::uint8_t skip;
  std::uint8_t reserved1[11];
};
static_assert(sizeof(ScannedBmpData) == 48);
static_assert(offsetof(ScannedBmpData, pDataPtr) == 0);
static_assert(offsetof(ScannedBmpData, dataSize) == 8);
static_assert(offsetof(ScannedBmpData, depth) == 20);
static_assert(offsetof(ScannedBmpData, width) == 24);
static_assert(offsetof(ScannedBmpData, height) == 28);
static_assert(offsetof(ScannedBmpData, bytesPerLine) == 32);
static_assert(offsetof(ScannedBmpData, skip) == 36);

// Push-scan settings held by the device (GetPushScanParameter(1, ...)).
struct PushScanParameter {
  std::uint8_t reserved0[16];
  std::uint8_t present;  // non-zero: duplexType is valid
  std::uint8_t reserved1[3];
  std::int32_t duplexType;  // 0 one side, 1 both sides
  std::uint8_t reserved2[144];
};
static_assert(sizeof(PushScanParameter) == 168);
static_assert(offsetof(PushScanParameter, present) == 16);
static_assert(offsetof(PushScanParameter, duplexType) == 20);

// Returned by value from GetScanBitmapImageInfo; never used by the backend.
struct ScanBitmapImageInfo {
  std::uint8_t raw[32];
};
static_assert(sizeof(ScanBitmapImageInfo) == 32);

// The library's operation table, in slot order.  The reserved slots are
// entries the backend never calls; they keep the later slots in place.
class ScanCoreApi {
 public:
  virtual void reserved0() = 0;
  virtual void reserved1() = 0;
  virtual std::uint32_t Initialize(void *context, std::uint8_t flag) = 0;
  virtual std::uint32_t UnInitialize() = 0;
  virtual void reserved4() = 0;
  virtual void reserved5() = 0;
  virtual std::uint32_t EnumerateDevice(std::intptr_t a, std::intptr_t b) = 0;
  virtual std::uint32_t SelectDevice(const DeviceSelectInfo *info) = 0;
  virtual std::uint32_t GetSelectedDevInfo(SelectedDevInfo *info) = 0;
  virtual std::uint8_t CheckConnection() = 0;
  virtual std::uint32_t QueryDeviceCapabilities(std::int32_t version, DevCapV1 *caps) = 0;
  virtual std::uint32_t GetIccProfile(std::intptr_t a, std::intptr_t b) = 0;
  virtual std::uint32_t GetPushScanParameter(std::int32_t version, PushScanParameter *push) = 0;
  virtual std::int32_t IsAdfInserted() = 0;
  virtual void reserved14() = 0;
  virtual std::uint32_t StartScanning(const ScanParam *param) = 0;
  virtual std::uint32_t ReadImageData(ScannedBmpData *page, std::int32_t *pagenum) = 0;
  virtual std::uint8_t AbortScanning() = 0;
  virtual void reserved18() = 0;
  virtual std::uint32_t FreeImageData(std::int32_t pagenum) = 0;
  virtual std::int32_t GetScanStatus() = 0;
  virtual void reserved21() = 0;
  virtual void reserved22() = 0;
  virtual void reserved23() = 0;
  virtual std::uint32_t GetCurrentReceivedLines(std::int32_t lines) = 0;
  virtual ScanBitmapImageInfo GetScanBitmapImageInfo() = 0;

 protected:
  ~ScanCoreApi() = default;
};

// Name of the library and of its factory, as the backend loads them.
inline constexpr const char *kLibraryName = "libLxQkScanCoreApi.so.3";
inline constexpr const char *kFactoryName = "CreateInstance";

}  // namespace scancore

// The factory every scan-core library exports.
extern "C" scancore::ScanCoreApi *CreateInstance(void);
