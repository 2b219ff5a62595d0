// What the child's three standard streams lead to, for kl_child's "streams" command: "in=K out=K
// err=K", each K "null" (the null device), "none" (no stream at all) or "other". Built from
// std_streams_posix.cpp or std_streams_win32.cpp.
#pragma once
#include <string>

std::string std_stream_kinds();
