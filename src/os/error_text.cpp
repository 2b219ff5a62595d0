/*
 * Maps errno values to Russian phrases and routes an error_code by its category. System codes go
 * to system_error_text, generic ones try common_errno_text first, and what remains gets the
 * category's own message.
 */
#include "os/error_text.hpp"

#include <cerrno>

namespace klipsor {
std::string common_errno_text(int err) {
    switch (err) {
    case ENOENT: return "файл или папка не найдены";
    case EACCES:
    case EPERM: return "доступ запрещён";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return "на диске нет места";
    case EROFS: return "диск доступен только для чтения";
    case ENAMETOOLONG: return "слишком длинное имя или путь";
    case EEXIST: return "файл или папка с таким именем уже есть";
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return "файл занят другой программой";
    case EXDEV: return "файл на другом диске или томе";
    case EIO: return "ошибка ввода-вывода";
    default: return "";
    }
}

std::string error_text(std::error_code const& ec) {
    if (!ec) return "";
    // The category decides before the number does: on Windows system code 5 is access denied,
    // while errno 5 is EIO.
    if (ec.category() == std::system_category()) return system_error_text(ec.value());
    if (ec.category() == std::generic_category()) {
        std::string const common = common_errno_text(ec.value());
        if (!common.empty()) return common;
    }
    return ec.message();
}
} // namespace klipsor
