/*
 * Turns a drive kind into its Russian phrase; the unknown kind and a value outside the enumeration
 * both reach the last return.
 */
#include "os/drive_type.hpp"

namespace klipsor {
std::string drive_kind_text(DriveKind kind) {
    switch (kind) {
    case DriveKind::fixed: return "локальный диск";
    case DriveKind::removable: return "съёмный диск";
    case DriveKind::network: return "сетевой диск";
    case DriveKind::cdrom: return "оптический диск";
    case DriveKind::ramdisk: return "RAM-диск";
    case DriveKind::unknown: break;
    }
    return "диск неизвестного типа";
}
} // namespace klipsor
