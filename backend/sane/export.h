// Marks a symbol that the shared backend exports; the build hides the rest
// (exports.map names the same symbols).
#pragma once

#define KELMORA_EXPORT __attribute__((visibility("default")))
