// The 17 SANE options: their table and menus.  The scan area, the frame and
// the settings the scan job reads are built on these (scanarea.h); getting
// and setting an option, which recomputes the area, sits on both
// (optionset.h).
#pragma once

#include <sane/sane.h>

#include "device/scanner.h"

SANE_Status InitOptions(My_Scanner *s);
void clearOptions(My_Scanner *s);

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
