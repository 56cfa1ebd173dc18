// The scan-parameter record of a job: who is calling, whether the device's
// own push-scan settings drive the job, and the ScanParam record handed to
// StartScanning, filled from the options and the device's limits and logged.
#pragma once

#include <cstdint>

#include "device/scanner.h"

// Reads the caller's path and the push-scan settings, logs them and decides
// (with its log line) whether the job runs as a push scan.
bool scan_param_push_decision(My_Scanner *s);

// Fills a zero-filled record for the job from the options; for a push scan
// the source and duplex type come from the device (and a duplex push scan
// switches the handle's selected source).  Then logs the record.
void scan_param_fill(My_Scanner *s, scancore::ScanParam *p, bool push);
