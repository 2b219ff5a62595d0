#include "plain_user.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace klipsor::test {
namespace {
// Root's powers over files; a capability set of the kernel belongs to one thread, so the raw
// calls change the calling thread alone (the C library's wrappers would change every thread).
constexpr unsigned FILE_POWERS = (1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                                 (1u << CAP_FOWNER) | (1u << CAP_FSETID);

bool get_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}
bool set_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}
} // namespace

AsPlainUser::AsPlainUser() {
    __user_cap_data_struct data[2]{};
    if (!get_caps(data)) {
        ok_ = ::geteuid() != 0;
        return;
    }
    if ((data[0].effective & FILE_POWERS) == 0) return;
    saved_effective_ = data[0].effective;
    data[0].effective &= ~FILE_POWERS;
    dropped_ = set_caps(data);
    ok_ = dropped_;
}

AsPlainUser::~AsPlainUser() {
    if (!dropped_) return;
    __user_cap_data_struct data[2]{};
    if (!get_caps(data)) return;
    data[0].effective = saved_effective_;
    set_caps(data);
}
} // namespace klipsor::test
