#pragma once

// Symbol visibility of the library. It is compiled with hidden visibility, so that only what a HAL
// or a framework calls is in the .so's dynamic symbol table and no private helper can be
// interposed by another library of the process. KIV_EXPORT marks the exported classes;
// KIV_LOCAL keeps a private member of an exported class out of the table.

#if defined(__GNUC__)
#define KIV_EXPORT __attribute__((visibility("default")))
#define KIV_LOCAL __attribute__((visibility("hidden")))
#else
#define KIV_EXPORT
#define KIV_LOCAL
#endif
