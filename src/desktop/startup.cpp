/*
 * Takes the program from its arguments to a running server shown in an app window or, failing
 * that, in a browser. The order in run_app matters: a self-test leaves before anything is claimed,
 * the instance lock comes before the port, and the address is published only once the server
 * exists. Problems that prevent a start travel as StartupFailure, a reason plus advice, up to the
 * program entry, which turns them into one text for the user.
 */
#include "desktop/startup.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "os/env.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "core/work_dirs.hpp"
#include "desktop/browser.hpp"
#include "desktop/folder_picker.hpp"
#include "desktop/self_test.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window.hpp"
#include "server/http.hpp"
#include "server/routes_page.hpp"
#include "server/routes_pick.hpp"

namespace klipsor {
namespace {
// The window shell's name at the front of the browser-mode line: the one each platform would use.
char const* window_shell_name() { return IS_WINDOWS ? "WebView2" : "WebKitGTK"; }

char const* const UNPACK_ADVICE = "Распакуйте архив целиком.";
char const* const PORT_ADVICE = "Укажите в KL_PORT номер порта от 1 до 65535 или уберите эту переменную.";

// Being noreturn, it lets callers use a value they have just checked without an else branch. The
// default advice suits missing or damaged page files; port problems bring their own.
[[noreturn]] void fail(std::string const& why, std::string const& advice = UNPACK_ADVICE) {
    throw StartupFailure(why, advice);
}

// The second start of a user's program: the running instance's page in the app window, one line.
int show_running_instance(std::string const& url) {
    std::string line = "Клипсор уже запущен на " + url;
    for (std::string const& done : show_app_window(url)) line += ". " + done;
    logline(line);
    return 0;
}

// The cast loses nothing, as choose_port yields only values that fit a port number. The advice on
// failure depends on whether KL_PORT is set, because only then can the user cure it by changing
// the variable.
Server open_server(long port) {
    try {
        return Server(static_cast<uint16_t>(port));
    } catch (std::exception const& e) {
        throw StartupFailure("не удалось открыть порт " + std::to_string(port) + " (" + e.what() + ")",
                             env_get("KL_PORT") ? "Порт занят другой программой: укажите в KL_PORT другой номер "
                                                  "или уберите эту переменную."
                                                : "Закройте программу, которая заняла порт, и запустите Клипсор снова.");
    }
}
} // namespace

std::string startup_failure_text(std::exception const& e) {
    std::string text = std::string("Клипсор не запустился: ") + e.what() + ".";
    // Other exception types give the reason alone. With KL_PORT=abc the text is the prefix, the
    // reason naming «abc», a full stop, then PORT_ADVICE.
    if (auto const* f = dynamic_cast<StartupFailure const*>(&e); f && !f->advice.empty()) text += " " + f->advice;
    return text;
}

void settle_start_settings(std::string const& program_path) {
    try {
        settle_settings(program_path);
    } catch (std::runtime_error const& e) {
        // Keeps the reason and adds advice, which a plain runtime_error cannot carry.
        throw StartupFailure(e.what(), "Проверьте, что эта папка доступна вам для записи, и запустите Клипсор снова.");
    }
}

// The first matching argument wins. A bare "--self-test=" gives an empty string, not nullopt, so
// the self-test still runs and then ends with status 2 because the report path is empty.
std::optional<std::string> self_test_switch(std::vector<std::string> const& args) {
    constexpr std::string_view prefix = "--self-test=";
    for (auto const& a : args)
        if (a.starts_with(prefix)) return a.substr(prefix.size());
    return std::nullopt;
}

std::string read_page(std::string const& path) {
    std::string bytes;
    {
        std::error_code ec;
        auto const native = to_native(path);
        // The folder is checked before the file, so a program moved away from its folder is told
        // about the folder and not about one page.
        if (!std::filesystem::is_directory(to_native(dir_name(path)), ec))
            fail("рядом с программой нет папки " + base_name(dir_name(path)));
        if (!std::filesystem::is_regular_file(native, ec)) fail("нет файла страницы " + path);
        std::ifstream in(native, std::ios::binary);
        if (!in) fail("не удалось прочитать страницу " + path);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) fail("не удалось прочитать страницу " + path);
    }
    if (!valid_utf8(bytes)) fail("страница не в кодировке UTF-8: " + path);
    std::string out;
    out.reserve(bytes.size());
    // Both "\r\n" and a lone "\r" become "\n": "a\r\nb\rc" turns into "a\nb\nc".
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

uint16_t free_port() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(ip::tcp::v4(), ec);
    // Port 0 asks the system to pick an unused one. A failed open skips the bind, so ec keeps the
    // first error.
    if (!ec) acceptor.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0), ec);
    if (ec) fail("не удалось получить свободный порт: " + error_text(ec), "Запустите Клипсор снова.");
    // Read while the acceptor is open, since a closed one has no local endpoint; closing then
    // releases the port for the server to bind.
    uint16_t const port = acceptor.local_endpoint().port();
    acceptor.close(ec);
    return port;
}

// Unset and "0" both mean any free port; "8080" is taken as it is; "abc" and "70000" stop the
// start, each with a reason of its own.
long choose_port() {
    auto const value = env_get("KL_PORT");
    if (!value) return free_port();
    auto const port = parse_integer(*value);
    if (!port) fail("KL_PORT не число: «" + *value + "»", PORT_ADVICE);
    if (*port == 0) return free_port();
    if (*port < 0 || *port > 65535) fail("KL_PORT вне диапазона портов: " + *value, PORT_ADVICE);
    return static_cast<long>(*port);
}

// Purely informative: a tool that does not run is logged and the start goes on, whereas the
// self-test treats the same case as a failure. It can hold up the start by as much as 20 s per
// tool.
void log_tool_versions() {
    for (std::string const& tool : {FFPROBE, FFMPEG}) {
        Captured const c = version_query(tool, std::chrono::seconds(20));
        if (!c.ran) {
            logline("самотест " + tool + " -> ИСКЛЮЧЕНИЕ: " + c.error);
            continue;
        }
        std::string line = first_output_line(c);
        if (line.empty()) line = "нет вывода";
        logline("самотест " + tool + " -> rc=" + std::to_string(c.exit_status) + "  " + line);
    }
}

int run_app(std::vector<std::string> const& args) {
    // Comes before the instance claim, so a self-test neither takes the lock nor is turned away by
    // a running program.
    if (auto report = self_test_switch(args)) return run_self_test(*report);
    // Without KL_PORT one instance serves the user's data directory; a later start shows it.
    std::unique_ptr<FileLock> instance;
    if (!env_get("KL_PORT")) {
        InstanceClaim claim;
        try {
            claim = claim_instance(INSTANCE_WAIT);
        } catch (std::exception const&) {
            throw StartupFailure("уже запущенный Клипсор не отвечает",
                                 "Завершите процесс klipsor (в диспетчере задач) и запустите программу снова.");
        }
        // No lock means that claim_instance has just connected to the running address, so there is
        // a page to show.
        if (!claim.lock) return show_running_instance(claim.running_url);
        // Moved out of the block so that the lock is held until run_app ends; released earlier, it
        // would let a later start become a second instance.
        instance = std::move(claim.lock);
    }
    set_folder_picker(pick_folder);
    // Settled once, before the page and the server; asking opens the display.
    WINDOW_SHELL = window_available();
    // Read before a port is chosen, so a damaged installation fails without opening a server.
    HTML = read_page(join_path(ASSET_DIR, "klipsor_ui.html"));
    long const port = choose_port();
    Server server = open_server(port);
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // Skipped when KL_PORT is set: such a start holds no lock, and writing here would replace the
    // address of the instance that does.
    if (instance) publish_instance_address(url);
    logline("сервер запущен на " + url + "  ffmpeg=" + FFMPEG + "  ffprobe=" + FFPROBE);
    log_tool_versions();
    sweep_dead_runs();

    if (WINDOW_SHELL) run_window(server, url);
    // Reached when there is no window shell, and also when run_window returns.
    logline(std::string(window_shell_name()) + " не загрузился — открываю запасной браузерный режим");
    if (!IS_WINDOWS) std::cout << "Клипсор: " << url << std::endl;
    // serve_forever blocks this thread, so the browser is opened from another one, after a short
    // pause that lets serving begin. The url is captured by value because the detached thread has
    // no tie to this function's locals.
    std::thread([url] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        open_app_window(url);
    }).detach();
    server.serve_forever();
    return 0;
}
} // namespace klipsor
