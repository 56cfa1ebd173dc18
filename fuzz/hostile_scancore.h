// A scan-core library whose every answer comes from fuzzer input, built
// only into the fuzz build.  It is linked into the fuzz target under the
// scan core's soname, so the backend's dlopen of the bare name finds it and
// drives it through its usual wrappers.
//
// It plays a library with bugs, not one that writes random bytes: results,
// the capability record, the scan statuses, the page records and page
// numbers are drawn from the script, mostly plausible and sometimes wrong.
// What it never does is lie about its own memory: `dataSize` is always the
// size of the block it allocated, and the block is exactly that size, so
// any read past a page's rows is an overread the address sanitizer sees.
//
// It keeps the books on its pages and aborts the process (a crash for the
// fuzzer) when the backend hands back a page twice, hands back a number it
// never delivered, or leaves a delivered page outstanding at UnInitialize.
//
// With KELMORA_HOSTILE_TRACE set in the environment it prints every answer
// and the bytes of script left on stderr: how a hand-built seed
// (fuzz/seeds/make-scancore-seeds.py) is read.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Starts a fresh session: forgets every page and takes its answers from
// data[0..size) from here on (the bytes are copied).  Called before
// sane_init; the library must not be initialised.
void hostile_scancore_script(const std::uint8_t *data, std::size_t size);

// True from Initialize (whatever it returned) until UnInitialize.
bool hostile_scancore_initialized();
}
