// The 17 SANE options.
#include "option.h"

#include "bugchk.h"

// TODO(options): everything below.
SANE_Status InitOptions(My_Scanner *) { return SANE_STATUS_NO_MEM; }
void clearOptions(My_Scanner *) {}
SANE_Status my_control_get_option(My_Scanner *, SANE_Int, void *) { return SANE_STATUS_INVAL; }
SANE_Status my_control_set_option(My_Scanner *, SANE_Int, void *, SANE_Int *) { return SANE_STATUS_INVAL; }
SANE_Status SetupInternalParameters(My_Scanner *) { return SANE_STATUS_GOOD; }
SANE_Status my_get_actual_scanarea(My_Scanner *) { return SANE_STATUS_GOOD; }
SANE_Status my_sane_get_parameters(My_Scanner *, SANE_Parameters *) { return SANE_STATUS_INVAL; }
SANE_Status get_id_from_label(const MenuEntry *, const char *, int, SANE_Int *) { return SANE_STATUS_INVAL; }
int get_scansrc_id(My_Scanner *, const char *) { return 0; }
int get_scanmode_id(My_Scanner *, const char *) { return -1; }
int get_reso_id(My_Scanner *, int) { return -1; }
int get_reso_from_id(My_Scanner *, int) { return -1; }
int get_colortype_from_scanmode(int) { return -2; }
int get_selected_duplex_type(My_Scanner *) { return 0; }
int get_selected_papersource(My_Scanner *) { return 1; }
int get_selected_paper_align_type(My_Scanner *) { return 1; }
std::uint8_t get_current_sizeDetect_setting(My_Scanner *) { return 0; }
std::int16_t get_current_brightness_level(My_Scanner *) { return 0; }
std::int16_t get_current_contrast_level(My_Scanner *) { return 0; }
std::uint8_t get_current_skewAdjust_setting(My_Scanner *) { return 0; }
std::uint8_t get_current_multiFeedDetect_setting(My_Scanner *) { return 0; }
std::uint8_t get_current_autocrop_setting(My_Scanner *) { return 0; }
blankRemovalSetting get_current_blankremoval_setting(My_Scanner *) { return {0, 0}; }
