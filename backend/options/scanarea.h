// The scan area and frame parameters, and the current settings the scan job
// reads to fill ScanParam.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "device/scanner.h"

// Reads the mode, resolution and source ids and the scan area from the
// options, then the area in pixels.
SANE_Status SetupInternalParameters(My_Scanner *s);
SANE_Status my_get_actual_scanarea(My_Scanner *s);
SANE_Status my_sane_get_parameters(My_Scanner *s, SANE_Parameters *p);

// Getters the scan job uses to fill ScanParam.
struct blankRemovalSetting {
  std::uint8_t remove;
  std::int32_t level;
};
// The selected source's Duplex, PaperSource and Alignment codes.
int get_selected_duplex_type(My_Scanner *s);
int get_selected_papersource(My_Scanner *s);
int get_selected_paper_align_type(My_Scanner *s);
std::uint8_t get_current_sizeDetect_setting(My_Scanner *s);
std::int16_t get_current_brightness_level(My_Scanner *s);
std::int16_t get_current_contrast_level(My_Scanner *s);
std::uint8_t get_current_skewAdjust_setting(My_Scanner *s);
std::uint8_t get_current_multiFeedDetect_setting(My_Scanner *s);
std::uint8_t get_current_autocrop_setting(My_Scanner *s);
blankRemovalSetting get_current_blankremoval_setting(My_Scanner *s);
