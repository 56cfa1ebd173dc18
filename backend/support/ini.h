// Reader of the backend's settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr const char *kSettingsFilePath = "/usr/local/etc/sane.d/kelmora1.ini";

// Every key the backend reads from the settings file, and every environment
// variable it reads.  Readers name them through these constants only, so
// this table is the whole list: the documentation check (tests/docs) holds
// the manual page against it.
inline constexpr const char *kKeyLog = "LOG";
inline constexpr const char *kKeyMemchk = "MEMCHK";
inline constexpr const char *kKeyNameType = "name_type";
inline constexpr const char *kKeyOther = "Other";
inline constexpr const char *kKeyBrowse = "Browse";
inline constexpr const char *kKeyRefresh = "Refresh";
inline constexpr const char *kKeySkeyApp = "SKEYAPP";
inline constexpr const char *kKeySkeyDsEnable = "SKEYDSENABLE";
inline constexpr const char *kSettingsKeys[] = {kKeyLog,    kKeyMemchk,  kKeyNameType, kKeyOther,
                                                kKeyBrowse, kKeyRefresh, kKeySkeyApp,  kKeySkeyDsEnable};

inline constexpr const char *kEnvLogLevel = "zuscan5_debuglog";
inline constexpr const char *kEnvMemchkLevel = "zuscan5_memchk";
inline constexpr const char *kEnvironmentVariables[] = {kEnvLogLevel, kEnvMemchkLevel};

// Copies the value of `key` into `buf` (or the default, or an empty string).
// Returns buf, or null when size is 0 or the default does not fit.
char *get_inifile_string(const char *key, char *buf, std::size_t size, const char *def);
// The value of `key` as a decimal integer; `def` when missing or too long.
std::int32_t get_inifile_int(const char *key, std::int32_t def);

// The same lookups on another file, for tests.
char *get_inifile_string_at(const char *path, const char *key, char *buf, std::size_t size, const char *def);
std::int32_t get_inifile_int_at(const char *path, const char *key, std::int32_t def);
// The same lookups on a stream already open, read from its start (it is
// rewound first and left open; null reads as a missing file), for the fuzz
// target, which hands its input over in memory.
char *get_inifile_string_in(std::FILE *file, const char *key, char *buf, std::size_t size, const char *def);
std::int32_t get_inifile_int_in(std::FILE *file, const char *key, std::int32_t def);
