// Window modules that the program must refuse, built from this one file (KL_MODULE_KIND):
//   1  a library without the entry point
//   2  an entry point that hands out a table of another interface version
//   3  an entry point that hands out a table with a function missing
//   4  a library that needs a library the dynamic linker cannot find (the dependency, kind 0,
//      is built where no search path of the program leads)
// Every function of the tables aborts: a program that calls into a refused table crashes.
#include "desktop/window_module.h"

#include <cstdlib>

#define KL_EXPORT extern "C" __attribute__((visibility("default")))

#if KL_MODULE_KIND == 0
KL_EXPORT int kl_window_dependency() { return 1; }
#elif KL_MODULE_KIND == 1
KL_EXPORT int kl_not_a_window_module() { return 1; }
#elif KL_MODULE_KIND == 4
KL_EXPORT int kl_window_dependency();
KL_EXPORT KlipsorWindowModule const* klipsor_window_module(uint32_t) {
    kl_window_dependency();
    std::abort();
}
#else
namespace {
int open_display() { std::abort(); }
KlipsorWindow* create_window(KlipsorWindowLayout const*, KlipsorWindowHost const*, KlipsorTextSink, void*) { std::abort(); }
void run(KlipsorWindow*) { std::abort(); }
void evaluate_script(KlipsorWindow*, char const*) { std::abort(); }
int folder_dialog(KlipsorWindow*, char const*, KlipsorTextSink, KlipsorTextSink, void*) { std::abort(); }

#if KL_MODULE_KIND == 2
KlipsorWindowModule const TABLE = {KLIPSOR_WINDOW_INTERFACE_VERSION + 1, sizeof(KlipsorWindowModule),
                                   open_display, create_window, run, evaluate_script, folder_dialog};
#else
KlipsorWindowModule const TABLE = {KLIPSOR_WINDOW_INTERFACE_VERSION, sizeof(KlipsorWindowModule),
                                   open_display, create_window, run, nullptr, folder_dialog};
#endif
} // namespace

// Answers whatever version the program asks for, so that the program's own check is what refuses.
KL_EXPORT KlipsorWindowModule const* klipsor_window_module(uint32_t) { return &TABLE; }
#endif
