/*
 * Decides whether an original may go to the recycle bin, from the platform, then the drive's kind
 * and, for a fixed drive, the bin's own setting.
 */
#include "engine/recycle_bin.hpp"

#include "core/settings.hpp"
#include "os/drive_type.hpp"

namespace klipsor {
std::string why_no_recycle_bin(std::string const& path) {
    if (!IS_WINDOWS) return "на этой системе нет Корзины";
    DriveKind const kind = drive_kind(path);
    if (kind == DriveKind::fixed)
        return recycle_bin_turned_off(path) ? "Корзина этого диска настроена удалять файлы сразу" : "";
    return drive_kind_text(kind) + ": на нём нет Корзины, удаление в Корзину стёрло бы файл безвозвратно";
}
} // namespace klipsor
