#include "job.h"

#include <algorithm>

#include "errors.h"
#include "page_image.h"

namespace sim {

std::int64_t monotonic_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool Job::finished() const { return aborted || (next >= pages.size() && end == JobEnd::AllEnd); }

bool Job::page_ready() const { return !aborted && next < pages.size() && announced; }

void Job::begin_page() {
  if (next >= pages.size()) return;
  announced = false;
  pollsLeft = pages[next].receivingPolls;
  // The pace counts from the job's start: a page the device scanned while
  // the one before it waited to be read has been ready since then.  A
  // delay counts from now (the previous page's read).
  readyAt = scannedAt[next];
  if (pages[next].delayMs > 0)
    readyAt = std::max(readyAt, Clock::now() + std::chrono::milliseconds(pages[next].delayMs));
}

namespace {

bool colour_supported(const scancore::DevCapV1 &caps, std::int32_t colortype) {
  switch (colortype) {
    case 0:
    case 5:
      return caps.color24 != 0;
    case 1:
      return caps.colorBlackWhite != 0;
    case 2:
      return caps.colorGrayDiffusion != 0;
    case 3:
    case 4:
      return caps.colorTrueGray != 0;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t plan_job(const Scenario &scn, const scancore::ScanParam &param, Job &job, Clock::time_point now) {
  job = Job{};
  const scancore::DevCapV1 &caps = scn.caps;
  if (param.resolutionX <= 0 || param.resolutionY <= 0) return kErrNotSupported;
  if (!colour_supported(caps, param.colortype)) return kErrNotSupported;
  if (param.duplextype != 0 && param.duplextype != 1) return kErrNotSupported;

  // A push scan leaves the source to the device: the feeder when a document
  // lies in it (or when there is nothing else), else the flatbed.
  std::int32_t source = param.paperSource;
  if (source == 0) {
    const bool feeder = caps.adf != 0 || caps.adfDuplex != 0;
    source = feeder && (scn.adfInserted == scancore::kAdfInserted || caps.flatbed == 0) ? 2 : 1;
  }
  const bool duplex = param.duplextype == 1;
  switch (source) {
    case 1:
      if (caps.flatbed == 0) return kErrNotSupported;
      break;
    case 2:
      if (duplex ? caps.adfDuplex == 0 : (caps.adf == 0 && caps.adfDuplex == 0)) return kErrNotSupported;
      break;
    case 3:
      if (caps.cardSlot == 0) return kErrNotSupported;
      break;
    default:
      return kErrNotSupported;
  }
  job.source = source;
  job.duplex = source == 1 ? 0 : param.duplextype;  // a flatbed has one side
  job.depth = depth_for_colortype(param.colortype);

  // The selected area, or the whole paper.
  const auto &area = param.scanAreaInfo;
  if (area.areaSelected != 0) {
    job.width = length_to_pixels(area.selectArea.width, area.selectArea.unit, param.resolutionX);
    job.height = length_to_pixels(area.selectArea.height, area.selectArea.unit, param.resolutionY);
  } else {
    job.width = length_to_pixels(area.customPaperSize.size.x, area.customPaperSize.unit, param.resolutionX);
    job.height = length_to_pixels(area.customPaperSize.size.y, area.customPaperSize.unit, param.resolutionY);
  }

  if (scn.hasPages) {
    job.pages = scn.pages;
  } else {
    const std::int32_t sides = job.duplex == 1 ? 2 : 1;
    const std::int32_t count = source == 2 ? scn.sheets * sides : sides;
    for (std::int32_t i = 0; i < count; ++i) {
      PageSpec p;
      p.pagenum = i + 1;
      job.pages.push_back(p);
    }
  }
  // The device scans page after page at its pace from the job's start.
  job.started = now;
  Clock::time_point scanned = now;
  for (const PageSpec &p : job.pages) {
    scanned += std::chrono::milliseconds(p.hasPaceMs ? p.paceMs : scn.paceMs);
    job.scannedAt.push_back(scanned);
  }
  job.end = scn.end;
  job.begin_page();
  return 0;
}

std::int32_t poll_status(Job &job) {
  if (job.aborted) return scancore::ALLEND;
  if (job.next >= job.pages.size()) {
    switch (job.end) {
      case JobEnd::AllEnd:
        return scancore::ALLEND;
      case JobEnd::Never:
        return scancore::RECEIVING;
      case JobEnd::WaitInsertion:
        return scancore::WAITINGDOCUMENTINSERTION;
    }
    return scancore::ALLEND;
  }
  if (job.announced) return scancore::XFERREADY;
  const Clock::time_point now = Clock::now();
  if (job.pollsLeft > 0) {
    --job.pollsLeft;
    job.pollsDoneAt = now;
    return scancore::RECEIVING;
  }
  if (now < job.readyAt) return scancore::RECEIVING;
  job.announced = true;
  // Receiving polls hold a page back until the last of them was answered.
  job.readySince = job.pages[job.next].receivingPolls > 0 ? std::max(job.readyAt, job.pollsDoneAt) : job.readyAt;
  return scancore::XFERREADY;
}

}  // namespace sim
