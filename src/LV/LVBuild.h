// Inside the library: the build text that a component hands out beside its registered banner,
// "<prefix>LIB.<name>.<major>.<minor>.<release>d<develop>.Date.dd/mm/yyyy.hh:mm:ss.(build:1).(arch:LX5_64)#",
// dated when the calling file was compiled (pass __DATE__ and __TIME__).
#ifndef LVBUILD_H
#define LVBUILD_H

#include <cstddef>

void LVMakeBuildText(char* out, std::size_t size, const char* name, int major, int minor, int release, int develop,
                     const char* compileDate, const char* compileTime);

#endif
