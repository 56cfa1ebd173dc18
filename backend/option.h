// The 17 SANE options: table, get and set, scan area and frame parameters.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "scanner.h"

SANE_Status InitOptions(My_Scanner *s);
void clearOptions(My_Scanner *s);
SANE_Status my_control_get_option(My_Scanner *s, SANE_Int n, void *v);
SANE_Status my_control_set_option(My_Scanner *s, SANE_Int n, void *v, SANE_Int *info);
SANE_Status SetupInternalParameters(My_Scanner *s);
SANE_Status my_get_actual_scanarea(My_Scanner *s);
SANE_Status my_sane_get_parameters(My_Scanner *s, SANE_Parameters *p);

// Option tables: menu lists over a capability record (null when the
// allocation fails), the mode-dependent capabilities, and log names.
SANE_String_Const *get_option_menu(My_Scanner *s, const MenuEntry *menu, int count);
SANE_Word *get_option_menu_reso(My_Scanner *s, const ResoEntry *menu, int count);
SANE_Status SetupScanMode(My_Scanner *s, int mode_id);
const char *debug_option_string(int n);

// Menu lookups over the capability record.  A label, value or id that the
// menu lacks gives kUnknownId (get_scansrc_id: the flatbed's id).
inline constexpr int kUnknownId = -1;
SANE_Status get_id_from_label(const MenuEntry *menu, const char *label, int count, SANE_Int *id);
int get_scansrc_id(My_Scanner *s, const char *label);
int get_scanmode_id(My_Scanner *s, const char *label);
int get_reso_id(My_Scanner *s, int dpi);
int get_reso_from_id(My_Scanner *s, int id);
// The scan core's colour type of a mode id (ColorType::None when unknown).
int get_colortype_from_scanmode(int mode_id);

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
